#pragma once
// A file opened for reading only, with its own position: what a replay
// device plays back. Only regular files open (a FIFO, a device node or a
// folder would block or never end); with `exclusive` the file is locked
// (flock) so a second reader, in this process or another, is refused as
// "in use".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/io_fail.h"

namespace platform {

class ReadOnlyFile {
 public:
  // Null on failure, with err saying why (NotFound, AccessDenied, InUse, or
  // Other for a path that is not a regular file).
  static std::unique_ptr<ReadOnlyFile> open(const std::string& path, bool exclusive, IoError& err);

  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The file's size now (it may change while open); 0 when it cannot be read.
  uint64_t size() const;
  uint64_t position() const { return position_; }
  void seek(uint64_t position) { position_ = position; }
  // Up to count bytes from the position, which moves on by what was read;
  // fewer only at the end of the file. -1 on a read error (err set).
  int64_t read(char* buffer, size_t count, IoError& err);

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  int fd_;
  uint64_t position_ = 0;
};

}  // namespace platform
