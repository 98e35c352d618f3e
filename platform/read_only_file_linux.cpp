/*
 * Opens a file read-only as a ReadOnlyFile, refusing anything but a regular file and, on request,
 * taking an exclusive non-blocking flock. Reads use pread at the object's own position, so the
 * descriptor's shared offset is never used or moved. Failures are classified into the caller's
 * IoError.
 */
#include "platform/read_only_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, bool exclusive, IoError& err) {
  err.clear();
  // Non-blocking only for the open itself: a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    const IoFail f = ClassifyErrno(e);
    // A file's access failure is just that: no device-node hint here.
    err = MakeIoError(f == IoFail::None ? IoFail::Other : f, e, SystemErrorText(e));
    return nullptr;
  }
  struct stat st{};
  // fstat checks the descriptor rather than the path, so the file tested is the one actually
  // opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    err = MakeIoError(IoFail::Other, EINVAL, "not a regular file");
    return nullptr;
  }
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting; the lock
  // lives as long as the descriptor.
  if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    err = MakeIoError(ClassifyErrno(e, ErrnoSource::Flock), e,
                      e == EWOULDBLOCK ? std::string("file in use by another reader") : SystemErrorText(e));
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK is cleared again so later reads block normally; if F_GETFL fails the flag stays
  // set.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd));
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

uint64_t ReadOnlyFile::size() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int64_t ReadOnlyFile::read(char* buffer, size_t count, IoError& err) {
  size_t done = 0;
  while (done < count) {
    // A short read loops on until count bytes arrive or pread returns 0 at end of file.
    const ssize_t n = ::pread(fd_, buffer + done, count - done, static_cast<off_t>(position_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = IoErrorFromErrno(errno);
      err.text = SystemErrorText(err.errnoValue);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // For example, reading 100 bytes at position 4000 of a 4050-byte file returns 50 and moves the
  // position to 4050.
  position_ += done;
  return static_cast<int64_t>(done);
}

}  // namespace platform
