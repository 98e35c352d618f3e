// The please-wait window in a process without a QApplication (a command-line
// program using the device library), and around the application's end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/splash.h"
#include "platform/qt/ui_dispatch.h"
#include "core/log/log.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;

namespace {

// Runs fn on a new thread; true when it finished within the (generous) time.
template <class F>
bool FinishesOnAnotherThread(F fn, std::chrono::seconds limit = 10s) {
  auto f = std::async(std::launch::async, fn);
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(SplashHeadlessTest, WithoutApplicationCallsOnlyLogAndReturn) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_FALSE(platform::HasUiApplication());
  EXPECT_FALSE(platform::IsUiThread());
  bool ran = false;
  EXPECT_FALSE(platform::RunOnUiThread([&] { ran = true; }));
  EXPECT_FALSE(ran);

  testsupport::LogCapture log;
  ASSERT_TRUE(log.ok());
  log.mark();
  EXPECT_TRUE(FinishesOnAnotherThread([&] {
    ShowSplash("Connecting to TCP-Server", log.id());
    HideSplash();
  }));
  ShowSplash("on the main thread", log.id());
  HideSplash();
  EXPECT_EQ(FormSplash, nullptr);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                       "ShowSplash Connecting to TCP-Server",
                                       "ShowSplash on the main thread",
                                   }));
}

TEST(SplashHeadlessTest, InternalStepsOffTheUiThreadRefuseWithAnError) {
  testsupport::LogCapture log;
  ASSERT_TRUE(log.ok());
  log.mark();
  ShowSplashIntern("no window here", log.id());  // would abort inside Qt
  EXPECT_EQ(FormSplash, nullptr);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"ERROR: ShowSplashIntern: not on the UI thread"});
}

// The shutdown cases build and destroy a QApplication, so each runs in a
// child process: this process must stay without one.
int gArgc = 1;
char gArg0[] = "core_ui_headless_tests";
char* gArgv[] = {gArg0, nullptr};

// CTest sets the offscreen platform; a run by hand gets it too.
void UseOffscreenPlatform() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
}

// A thread still waiting for the UI thread when the application is destroyed
// is let go: the work is not run and the call returns false.
int WaitingCallerIsReleased() {
  UseOffscreenPlatform();
  std::atomic<bool> ran{false}, sending{false};
  std::atomic<int> result{-1};
  std::thread worker;
  {
    QApplication app(gArgc, gArgv);
    worker = std::thread([&] {
      sending = true;
      result = platform::RunOnUiThread([&] { ran = true; }) ? 1 : 0;
    });
    while (!sending.load()) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // the worker waits; no event loop runs
  }
  worker.join();
  return result.load() == 0 && !ran.load() && !platform::HasUiApplication() ? 0 : 1;
}

// Once the application has left its event loop, other threads get false at
// once; the UI thread still runs its own work (and may still free a window).
int OtherThreadsAreRefusedAfterQuit() {
  UseOffscreenPlatform();
  testsupport::LogCapture log;
  bool ok = log.ok();
  {
    QApplication app(gArgc, gArgv);
    QTimer::singleShot(0, &app, [&] {
      ShowSplash("shown while running", log.id());
      QCoreApplication::quit();
    });
    app.exec();
    ok = ok && platform::HasUiApplication() && FormSplash != nullptr;
    bool ran = false, sent = true;
    ok = ok && FinishesOnAnotherThread([&] {
           sent = platform::RunOnUiThread([&] { ran = true; });
           ShowSplash("too late", log.id());
         });
    ok = ok && !sent && !ran;
    bool inlineRan = false;
    ok = ok && platform::RunOnUiThread([&] { inlineRan = true; }) && inlineRan;
    HideSplash();  // on the UI thread: frees the window
    ok = ok && FormSplash == nullptr;
  }
  const auto texts = log.texts();
  ok = ok && std::find(texts.begin(), texts.end(), "ShowSplash too late") != texts.end() &&
       std::find(texts.begin(), texts.end(), "HideSplashIntern: END") != texts.end();
  return ok ? 0 : 1;
}

TEST(SplashShutdownTest, WaitingCallerIsReleasedWhenTheApplicationEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(WaitingCallerIsReleased()), ::testing::ExitedWithCode(0), "");
}

TEST(SplashShutdownTest, AfterQuitOtherThreadsAreRefusedAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(OtherThreadsAreRefusedAfterQuit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
