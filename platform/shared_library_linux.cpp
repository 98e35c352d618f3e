/*
 * Wraps dlopen, dlsym and dlclose around one handle, which open replaces and which close and the
 * destructor release.
 */
#include <dlfcn.h>

#include "platform/shared_library.h"

namespace platform {

SharedLibrary::~SharedLibrary() { close(); }

bool SharedLibrary::open(const std::string& name, std::string& error) {
  close();
  // Clears stale dlerror text so that the message read after a failed dlopen belongs to it.
  dlerror();
  handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_) return true;
  const char* text = dlerror();
  error = text ? text : ("cannot load " + name);
  return false;
}

void* SharedLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return dlsym(handle_, name);
}

void SharedLibrary::close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace platform
