// The data server's archive when another server holds the same storage
// folder: the server that cannot hold the folder runs without archive and
// leaves the folder's files as they are.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "library/tcpserver/qx_tcp_server.h"
#include "platform/system_error.h"
#include "tests/support/log_capture.h"
#include "tests/support/port_retry.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_files.h"

namespace {

class ServerStoreTest : public ::testing::Test {
 protected:
  // A server on one loopback address: two of them can listen on one port
  // and so share one archive folder.
  std::unique_ptr<TQX_TcpServer> server(const std::string& ip, bool storageEnabled) {
    auto s = std::make_unique<TQX_TcpServer>(log_.id());
    EXPECT_EQ(s->SetStorageRoot(dir_.path()), "");
    s->SetBindAddress(ip);
    s->SetStorageEnabled(storageEnabled);
    return s;
  }
  // Starts s on a port chosen earlier: another process on the machine may
  // have taken it meanwhile on this address (an outgoing connection's port).
  static bool started(TQX_TcpServer& s, uint16_t port, bool& taken) {
    if (s.StartServer(port)) return true;
    taken = s.ErrorMessage() == platform::SystemErrorText(EADDRINUSE);
    EXPECT_TRUE(taken) << s.ErrorMessage();
    return false;
  }
  // Every file below the storage root with its bytes.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file()) all[e.path().string()] = testsupport::ReadFile(e.path().string());
    return all;
  }

  testsupport::LogCapture log_;
  testsupport::TempFolder dir_;
};

// The folder holds an earlier run's archive; a server started on it, with
// storage enabled or not, resumes that run and holds the folder.
TEST_F(ServerStoreTest, AServerRefusedTheFolderAtItsStartDropsItsStoreAndTouchesNoFile) {
  for (const bool holderStores : {false, true}) {
    SCOPED_TRACE(holderStores ? "the holder stores" : "the holder does not store");
    testsupport::RetryWhilePortTaken([&](bool& taken) {
      uint16_t port = 0;
      {
        auto earlier = server("127.0.0.1", true);
        ASSERT_TRUE(earlier->StartServer(0));
        port = earlier->Port();
        earlier->ArchiveData("\x01" "A");
      }
      auto holder = server("127.0.0.1", holderStores);
      if (!started(*holder, port, taken)) return;
      ASSERT_TRUE(holder->HasStore());
      const auto before = files();
      log_.mark();

      auto other = server("127.0.0.2", true);
      if (!started(*other, port, taken)) return;
      EXPECT_FALSE(other->HasStore());
      other->ArchiveData("\x01" "B");
      other.reset();
      EXPECT_TRUE(files() == before);
      EXPECT_EQ(log_.count("TCP-Server-Archiv failed on path " + dir_.path() + std::to_string(port) + "/"), 1);
    });
  }
}

// A server started without storage on a new folder holds nothing; when it
// enables storage after another server has taken the folder, it drops its
// store.
TEST_F(ServerStoreTest, AServerRefusedTheFolderWhenItEnablesStorageDropsItsStore) {
  testsupport::RetryWhilePortTaken([&](bool& taken) {
    auto idle = server("127.0.0.1", false);
    ASSERT_TRUE(idle->StartServer(0));
    ASSERT_TRUE(idle->HasStore());
    auto holder = server("127.0.0.2", true);
    if (!started(*holder, idle->Port(), taken)) return;
    ASSERT_TRUE(holder->HasStore());
    holder->ArchiveData("\x01" "A");
    const auto before = files();
    log_.mark();

    idle->SetStorageEnabled(true);
    EXPECT_FALSE(idle->HasStore());
    idle->ArchiveData("\x01" "B");
    idle.reset();
    EXPECT_TRUE(files() == before);
    EXPECT_EQ(log_.count("TCP-Server-Archiv failed on path "), 1);
  });
}

}  // namespace
