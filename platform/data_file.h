#pragma once
// Data files that grow by appending (report data files), and the write test
// of an output folder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class AppendFile {
 public:
  // Opens path for appending, creating it when missing; an existing file is
  // never cut. Null on failure with the error number in *errorNumber.
  static std::unique_ptr<AppendFile> open(const std::string& path, int* errorNumber = nullptr);

  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Size of the file when it was opened.
  uint64_t initialSize() const { return initialSize_; }
  // Appends all bytes; false on a write error.
  bool write(const char* data, size_t size);

 private:
  AppendFile(int fd, uint64_t size) : fd_(fd), initialSize_(size) {}
  int fd_;
  uint64_t initialSize_;
};

enum class FolderProbe {
  Ok,
  CreateFailed,  // no file could be created in the folder (*errorNumber)
  DeleteFailed,  // the probe file was created but could not be deleted
};

// Creates a file under a name no other file has (exclusive create), closes it
// and deletes it again. No existing file of the folder is touched.
FolderProbe ProbeFolderWritable(const std::string& dir, int* errorNumber = nullptr);

enum class RenameResult {
  Done,
  NameTaken,  // a file of the new name is there: nothing was renamed
  Failed,     // *errorNumber says why
};

// Renames from to to unless a file of that name is there; an existing file is
// never replaced, not even one another process makes at the same moment.
RenameResult RenameNoReplace(const std::string& from, const std::string& to, int* errorNumber = nullptr);

}  // namespace platform
