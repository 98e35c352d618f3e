/*
 * Makes a unique folder with mkdtemp below the writable base's tmp/, and removes the whole tree in
 * the destructor.
 */
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace testsupport {

TempFolder::TempFolder() {
  const std::string base = platform::Paths::writableBase() + "tmp/";
  platform::ForceDirectories(base);
  std::string tmpl = base + "t-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "cannot make a folder below " << base;
  path_ = tmpl + "/";
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps removal failures from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
