#pragma once
// A lock file held for as long as its object lives: an flock on the open
// file, which the kernel drops when the holder ends, however it ends. A lock
// file that is there but that nobody locks was left by a holder that died.
//
// The file is never replaced while it is locked, only written in place, and
// a holder removes it before it lets go; tryLock() locks only the file its
// path still names, so a file removed under a waiting opener is never taken.
#include <memory>
#include <string>

#include "platform/io_fail.h"

namespace platform {

class LockFile {
 public:
  // Locks path without waiting; with create the file is made when missing.
  // Null on failure, with err: InUse while another open file (of this
  // process or another) holds the lock, NotFound when the file is missing
  // (without create), else the system's reason.
  static std::unique_ptr<LockFile> tryLock(const std::string& path, bool create, IoError& err);

  // Releases the lock; the file stays unless remove() took it.
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Replaces the file's content, in the same file.
  bool write(const std::string& content, IoError& err);
  // Removes the file, still locked, so that nobody locks a file that goes.
  bool remove(IoError& err);

 private:
  LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace platform
