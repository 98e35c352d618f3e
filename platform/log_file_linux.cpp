/*
 * Implements LogFile on a write-only descriptor. open creates the file when it is missing
 * (exclusively for CreateNew) and takes a non-blocking exclusive flock, refusing the file while
 * another descriptor holds it. write, seek and truncate then keep position_ in step with the
 * descriptor's offset, and the destructor's close releases the lock. Failures are mapped to a
 * Status by their errno. ExceptionClassName demangles the dynamic type name through the C++ ABI.
 */
#include "platform/log_file.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <typeinfo>

namespace platform {
namespace {

LogFile::Status StatusOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return LogFile::Status::NotFound;
    case EEXIST:
      return LogFile::Status::Exists;
    // Open and flock errors share this map; EWOULDBLOCK comes from the non-blocking flock.
    case EWOULDBLOCK:
    case EBUSY:
      return LogFile::Status::InUse;
    case EACCES:
    case EPERM:
    // A read-only file system counts as access denied.
    case EROFS:
      return LogFile::Status::AccessDenied;
    default:
      return LogFile::Status::Failed;
  }
}

}  // namespace

std::unique_ptr<LogFile> LogFile::open(const std::string& path, Mode mode, Status* status, int* errorNumber) {
  auto fail = [&](int err) -> std::unique_ptr<LogFile> {
    if (status) *status = StatusOfErrno(err);
    if (errorNumber) *errorNumber = err;
    return nullptr;
  };
  // No O_TRUNC and no O_APPEND: an existing file keeps its content, and writes land at offset 0
  // over the old bytes until truncate cuts the rest.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (mode == Mode::CreateNew) flags |= O_EXCL;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  // flock rather than fcntl locks: it holds between two descriptors of one
  // process too, so two loggers of this program exclude each other.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  // Reset on success as well, so a reused out-parameter never keeps an earlier failure.
  if (status) *status = Status::Ok;
  if (errorNumber) *errorNumber = 0;
  return std::unique_ptr<LogFile>(new LogFile(fd));
}

bool LogFile::remove(const std::string& path) { return ::unlink(path.c_str()) == 0; }

LogFile::~LogFile() { ::close(fd_); }

bool LogFile::write(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero bytes written counts as a failure, so the loop cannot spin.
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    position_ += static_cast<uint64_t>(n);
  }
  return true;
}

// Cuts at position_, not at the file's end: after seek(0) and a 10-byte write, truncate leaves a
// 10-byte file.
bool LogFile::truncate() { return ::ftruncate(fd_, static_cast<off_t>(position_)) == 0; }

bool LogFile::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  // position_ changes only when lseek succeeded.
  position_ = offset;
  return true;
}

std::string ExceptionClassName(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  // status 0 means success; otherwise the mangled typeid name is returned as it is.
  std::string name = (status == 0 && demangled) ? demangled : raw;
  std::free(demangled);
  return name;
}

}  // namespace platform
