/*
 * Implements LockFile with a non-blocking flock on a descriptor that lives as long as the object.
 * tryLock opens the path, checks that it is a regular file and locks it. It then compares the
 * locked file's device and inode with what the path names now, and retries when they differ. write
 * truncates and rewrites the same inode, remove unlinks the path while the lock is still held, and
 * the destructor's close drops the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/lock_file.h"

namespace platform {
namespace {

// Reads errno as flock's, so EWOULDBLOCK maps to InUse with a fixed text; errno 0 still becomes a
// failure (Other).
IoError errorOf(int e) {
  const IoFail f = ClassifyErrno(e, ErrnoSource::Flock);
  return MakeIoError(f == IoFail::None ? IoFail::Other : f, e,
                     f == IoFail::InUse ? std::string("locked by another process") : SystemErrorText(e));
}

}  // namespace

std::unique_ptr<LockFile> LockFile::tryLock(const std::string& path, bool create, IoError& err) {
  err.clear();
  // A holder removes the file before it lets go: what was opened before the
  // removal is locked in vain and tried again under the path's new file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0), 0644);
    if (fd < 0) {
      err = errorOf(errno);
      return nullptr;
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
      const int e = errno;
      ::close(fd);
      err = errorOf(e);
      return nullptr;
    }
    // Only regular files are locked; a directory or a device at the path is refused before any
    // flock.
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      err = MakeIoError(IoFail::Other, EINVAL, "not a regular file");
      return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      err = errorOf(e);
      return nullptr;
    }
    struct stat named {};
    // A failed stat, as when the file was already unlinked, also counts as a different file, so
    // the loop opens the path again; with create this can make a fresh file.
    const bool same = ::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    if (same) return std::unique_ptr<LockFile>(new LockFile(fd, path));
    ::close(fd);
  }
  // After 100 rounds in which the path kept changing under the lock, it is reported as in use,
  // with EAGAIN as its errno.
  err = MakeIoError(IoFail::InUse, EAGAIN, "locked by another process");
  return nullptr;
}

LockFile::~LockFile() { ::close(fd_); }

bool LockFile::write(const std::string& content, IoError& err) {
  if (::ftruncate(fd_, 0) != 0) {
    err = errorOf(errno);
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    // pwrite at explicit offsets from 0 after the truncate, so the descriptor's own position plays
    // no part; a short write goes on where it stopped.
    const ssize_t n = ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes with no errno is reported as EIO, so the loop cannot spin.
      err = errorOf(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool LockFile::remove(IoError& err) {
  if (::unlink(path_.c_str()) == 0) return true;
  err = errorOf(errno);
  return false;
}

}  // namespace platform
