/*
 * Implements append-only data files, the folder write probe and the no-replace rename on POSIX
 * calls. AppendFile owns one descriptor opened with O_APPEND, and its size is taken right after
 * the open. The probe and the rename each rely on the kernel failing with EEXIST when a name is
 * taken (exclusive create, link), so no existing file is opened or replaced.
 */
#include "platform/data_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

std::unique_ptr<AppendFile> AppendFile::open(const std::string& path, int* errorNumber) {
  // No O_TRUNC, so existing content stays; with O_APPEND each write lands at the current end of
  // the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errorNumber) *errorNumber = errno;
    return nullptr;
  }
  struct stat st{};
  uint64_t size = 0;
  // If fstat fails, the open still succeeds and initialSize() reports 0.
  if (::fstat(fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
  return std::unique_ptr<AppendFile>(new AppendFile(fd, size));
}

AppendFile::~AppendFile() { ::close(fd_); }

bool AppendFile::write(const char* data, size_t size) {
  // write may take fewer bytes than asked, so the loop resumes after them; an interrupted call is
  // retried.
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

FolderProbe ProbeFolderWritable(const std::string& dir, int* errorNumber) {
  // Shared by all calls and threads; being atomic, two concurrent probes never build the same
  // name.
  static std::atomic<unsigned> counter{0};
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  // A name already taken (by a user's file or another probe) is skipped,
  // never opened.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For dir "/data", pid 1234 and a counter at 0, the name is "/data/.qx_probe_1234_0"; an empty
    // dir leaves it relative to the working directory.
    std::string name = base + ".qx_probe_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (errorNumber) *errorNumber = errno;
      return FolderProbe::CreateFailed;
    }
    ::close(fd);
    if (::unlink(name.c_str()) != 0) {
      if (errorNumber) *errorNumber = errno;
      return FolderProbe::DeleteFailed;
    }
    return FolderProbe::Ok;
  }
  // When all 100 names are taken, this is reported as a failed create with EEXIST.
  if (errorNumber) *errorNumber = EEXIST;
  return FolderProbe::CreateFailed;
}

RenameResult RenameNoReplace(const std::string& from, const std::string& to, int* errorNumber) {
  // EEXIST becomes NameTaken and leaves *errorNumber untouched.
  auto failed = [&](int e) {
    if (e == EEXIST) return RenameResult::NameTaken;
    if (errorNumber) *errorNumber = e;
    return RenameResult::Failed;
  };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return RenameResult::Done;
  // A file system without the flag (NFS, CIFS): a second link fails as
  // well when the name is taken; then the old name goes.
  if (errno != EINVAL && errno != ENOSYS) return failed(errno);
  if (::link(from.c_str(), to.c_str()) != 0) return failed(errno);
  if (::unlink(from.c_str()) != 0) {
    // errno is saved before the cleanup unlink can overwrite it; removing the new link leaves only
    // the old name, as before the call.
    const int e = errno;
    ::unlink(to.c_str());
    return failed(e);
  }
  return RenameResult::Done;
}

}  // namespace platform
