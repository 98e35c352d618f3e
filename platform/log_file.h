#pragma once
// Files as the log facility needs them: one writer per file, raw writes at a
// tracked position, cut, rewind and delete; plus the readable class name of an
// exception for exception log lines.
//
// A log file is held with an exclusive advisory lock for as long as it is
// open, so a second writer of the same file (another logger of this process
// or another instance of the program) is refused instead of truncating it.
// Readers are not affected.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace platform {

class LogFile {
 public:
  enum class Mode {
    OpenOrCreate,  // opens an existing file or creates it; never truncates by itself
    CreateNew,     // creates the file; fails with Exists when it is already there
  };
  enum class Status {
    Ok,
    NotFound,      // a folder of the path is missing
    Exists,        // CreateNew: the name is taken
    InUse,         // another writer holds the file
    AccessDenied,  // no permission
    Failed,        // any other reason (see errorNumber)
  };

  // Opens path for writing at position 0. Returns null on failure; status
  // (and errorNumber, when given) say why.
  static std::unique_ptr<LogFile> open(const std::string& path, Mode mode, Status* status = nullptr,
                                       int* errorNumber = nullptr);
  // Deletes a file; true when it was removed.
  static bool remove(const std::string& path);

  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes all bytes at the current position and advances it; false on a
  // write error (the file is then of no further use).
  bool write(const char* data, size_t size);
  // Cuts the file at the current position.
  bool truncate();
  // Moves the write position.
  bool seek(uint64_t offset);
  uint64_t position() const { return position_; }

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
  uint64_t position_ = 0;
};

// The class name of an exception's dynamic type, demangled
// ("std::runtime_error"); the raw type name when it cannot be demangled.
std::string ExceptionClassName(const std::exception& e);

}  // namespace platform
