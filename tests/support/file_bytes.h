#pragma once
// The whole content of a file as bytes (empty when it cannot be read).
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
