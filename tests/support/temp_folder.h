#pragma once
// A fresh folder below the test home for one test, removed with everything
// in it when the object goes.
//
//   testsupport::TempFolder dir;
//   std::string root = dir.path();   // ends with "/"
#include <string>

namespace testsupport {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
