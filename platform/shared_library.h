#pragma once
// A shared library loaded at run time and the addresses of its exported
// functions. Used for outside components that the program only calls and
// that may be missing on a machine (the CAN adapter's library).
//
// A name without "/" is searched only in the system's library paths (never
// in the working folder); a name with "/" is taken as it stands.
#include <string>

namespace platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library with every symbol resolved at once; false with the
  // system's text in error when it cannot be loaded. A library already open
  // is released first.
  bool open(const std::string& name, std::string& error);
  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;
  bool isOpen() const { return handle_ != nullptr; }
  void close();

 private:
  void* handle_ = nullptr;
};

}  // namespace platform
