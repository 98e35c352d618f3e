// Runs the udev tests inside umockdev's preload library, which redirects
// libudev's view of /sys, /dev and the uevent socket into a test bed that
// each test builds. The library must be loaded before the program starts, so
// a process started without it starts itself again with it, unless it only
// lists its tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

bool PreloadActive() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload");
}

}  // namespace

int main(int argc, char** argv) {
  // GoogleTest takes its flags out of argv; a restart passes them on.
  std::vector<char*> arguments(argv, argv + argc + 1);
  ::testing::InitGoogleTest(&argc, argv);
  // CTest lists the tests when it starts, one executable after another, and
  // gives each listing a time limit. A listing runs no test and needs no
  // test bed: starting again for it doubled its time (the sanitizer runtime
  // and the GLib libraries umockdev brings set up twice).
  if (!PreloadActive() && !GTEST_FLAG_GET(list_tests)) {
    if (std::getenv("TRELVOR_UMOCKDEV_RESTARTED")) {
      std::fprintf(stderr, "umockdev preload library %s did not load\n", kPreload);
      return 1;
    }
    const char* old = std::getenv("LD_PRELOAD");
    std::string preload = kPreload;
    if (old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // The sanitizer runtimes insist on coming first among the loaded
    // libraries; the preload library takes that place here, harmlessly.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = asan && *asan ? std::string(asan) + ":" : std::string();
    asanOptions += "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    setenv("TRELVOR_UMOCKDEV_RESTARTED", "1", 1);
    execv("/proc/self/exe", arguments.data());
    std::perror("execv /proc/self/exe");
    return 1;
  }
  return RUN_ALL_TESTS();
}
