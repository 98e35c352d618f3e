// A measurement archive in a process of its own, driven line by line on
// standard input, for tests that need a second process holding the same
// folder, or a process killed in the middle of its work. Each command is
// answered with one line: "ok", "refused " + the store's refusal, or
// "error " + a text.
//
//   open <root>           creates the store on root and enables it; refused
//                         when another holds the folder
//   at <YYYYMMDD_hhnnss>  sets the process's (fake) UTC clock
//   feed <tag> <n>        stores n strings: <tag>0, <tag>1, ... <tag>n-1
//   die-after <name>      the process kills itself (SIGKILL) as soon as the
//                         store has put a file of that name in place
//   log                   first one "log " + text line per log line since the
//                         last "log"
//   close                 frees the store, which saves what it holds
#include <signal.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "core/archive_time.h"
#include "library/archive/store_data.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace {

std::string stored(const std::string& report) { return std::string(1, static_cast<char>(report.size())) + report; }

}  // namespace

int main() {
  testsupport::ScopedFakeClock clock;
  testsupport::LogCapture log;
  std::unique_ptr<TStoreDataClass> store;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, arg;
    in >> command;
    std::getline(in >> std::ws, arg);
    std::string answer = "ok";
    try {
      if (command == "open") {
        // As a data server does: a store that cannot take the folder is dropped.
        store = std::make_unique<TStoreDataClass>(log.id(), arg);
        const std::string refused = store->LockExclusive();
        if (!refused.empty()) {
          store.reset();
          throw EStoreDataError(refused);
        }
        store->SetStorageEnabled(true);
      } else if (command == "at") {
        clock->setNow(UtcDateTimeToSystemTime(ArchiveStrToDateTime(arg)));
      } else if (command == "feed") {
        std::istringstream a(arg);
        std::string tag;
        int n = 0;
        a >> tag >> n;
        for (int i = 0; i < n; ++i) store->TakeData(stored(tag + std::to_string(i)));
      } else if (command == "die-after") {
        store->SetFileWrittenHook([arg](const std::string& fileName) {
          if (fileName.size() >= arg.size() && fileName.compare(fileName.size() - arg.size(), arg.size(), arg) == 0)
            raise(SIGKILL);
        });
      } else if (command == "log") {
        for (const auto& text : log.texts()) std::cout << "log " << text << "\n";
        log.mark();
      } else if (command == "close") {
        store.reset();
      } else {
        answer = "error unknown command " + command;
      }
    } catch (const EStoreDataError& e) {
      answer = std::string("refused ") + e.what();
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
