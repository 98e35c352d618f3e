/*
 * Checks the please-wait window on the UI thread of a running application: reuse, looks,
 * placement, how worker threads block until the UI thread handles their requests, concurrent
 * callers, and freeing. Each test starts without the shared FormSplash and compares the logged
 * steps exactly, so the order of the internal steps is part of what is checked.
 */
#include "core/splash.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMainWindow>
#include <QRect>
#include <QScreen>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "platform/qt/splash_form.h"
#include "platform/qt/ui_dispatch.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt/ui_pump.h"

using namespace std::chrono_literals;
using platform::TFormSplash;

namespace {

// These lines are logged in this order when a window is freed. They go to the logger whose id is
// in the window's Tag.
const std::vector<std::string> kHideLines = {
    "HideSplashIntern: FormSplash.Hide",
    "HideSplashIntern: FormSplash.Close",
    "HideSplashIntern: FormSplash.Free",
    "HideSplashIntern: END",
};

class SplashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ShowSplash and HideSplash called here run their internal step directly. Calls from worker
    // threads wait until this thread processes events.
    ASSERT_TRUE(platform::IsUiThread());
    ASSERT_EQ(FormSplash, nullptr);
    ASSERT_TRUE(log.ok());
    log.mark();
  }
  // Frees any window a failed assertion left behind, so the next SetUp finds FormSplash null.
  void TearDown() override { HideSplashIntern(); }

  std::vector<std::string> NewLines() { return log.texts(); }

  // Margins equal all round: the window is the label plus 24 on each side.
  static void ExpectFitsLabel(const TFormSplash& f) {
    EXPECT_EQ(f.LabelLeft(), 24);
    EXPECT_EQ(f.LabelTop(), 24);
    EXPECT_GT(f.LabelWidth(), 0);
    // For example, a label 100 wide gives a client width of 148.
    EXPECT_EQ(f.ClientWidth(), 2 * 24 + f.LabelWidth());
    EXPECT_EQ(f.ClientHeight(), 2 * 24 + f.LabelHeight());
  }

  testsupport::LogCapture log;
};

TEST_F(SplashTest, HideWithoutWindowDoesNothingAndLogsNothing) {
  HideSplash();  // on the UI thread
  std::atomic<bool> done{false};
  std::thread worker([&] {
    HideSplash();  // and from another thread
    done = true;
  });
  ASSERT_TRUE(testsupport::PumpEventsUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(FormSplash, nullptr);
  EXPECT_TRUE(NewLines().empty());
}

TEST_F(SplashTest, SecondShowKeepsTheWindowWidensItAndMovesItsLog) {
  testsupport::LogCapture second;
  ASSERT_TRUE(second.ok());
  second.mark();

  ShowSplash("Connecting", log.id());
  TFormSplash* const form = FormSplash;
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->IsVisible());
  EXPECT_EQ(form->Text(), "Connecting");
  EXPECT_EQ(form->Tag(), log.id());
  ExpectFitsLabel(*form);
  const int firstWidth = form->ClientWidth();

  // The longer text widens the label, and so the window. The Tag moves to the second logger's id.
  ShowSplash("Connecting to 192.168.0.130:1024, please wait ...", second.id());
  EXPECT_EQ(FormSplash, form) << "a shown window is reused";
  EXPECT_TRUE(form->IsVisible());
  EXPECT_EQ(form->Text(), "Connecting to 192.168.0.130:1024, please wait ...");
  EXPECT_EQ(form->Tag(), second.id());
  ExpectFitsLabel(*form);
  EXPECT_GT(form->ClientWidth(), firstWidth);

  HideSplash();
  EXPECT_EQ(FormSplash, nullptr);

  // The first logger sees only the first show. The reused window logs no second "create", and its
  // hide lines went to the second logger.
  EXPECT_EQ(NewLines(), (std::vector<std::string>{
                            "ShowSplash Connecting",
                            "ShowSplashIntern: create FormSpash",
                            "ShowSplashIntern: show FormSplash",
                        }));
  std::vector<std::string> expected = {
      "ShowSplash Connecting to 192.168.0.130:1024, please wait ...",
      "ShowSplashIntern: show FormSplash",
  };
  expected.insert(expected.end(), kHideLines.begin(), kHideLines.end());  // to the id in Tag
  EXPECT_EQ(second.texts(), expected);
}

TEST_F(SplashTest, WindowLooksAsSpecified) {
  ShowSplash("not bold", log.id());
  ASSERT_NE(FormSplash, nullptr);
  const TFormSplash& f = *FormSplash;
  EXPECT_TRUE(f.IsFrameless());
  EXPECT_TRUE(f.StaysOnTop());
  EXPECT_EQ(f.BackgroundRgb(), 0xA6CAF0u);  // sky blue, RGB(166, 202, 240)
  EXPECT_EQ(f.FontFamily(), "Tahoma");      // asked for; the system may substitute
  EXPECT_EQ(f.FontPointSize(), 8);

  // Texts are plain: markup in a host or device name is shown, not obeyed.
  const int plainWidth = f.LabelWidth();
  ShowSplash("<b>not bold</b>", log.id());
  EXPECT_EQ(f.Text(), "<b>not bold</b>");
  // The markup text has 15 characters against 8, so it is well over one and a half times as wide
  // only when it is drawn literally.
  EXPECT_GT(f.LabelWidth(), plainWidth + plainWidth / 2);
}

TEST_F(SplashTest, CentredOnTheMainWindowElseOnTheScreen) {
  auto centre = [](const TFormSplash& f) { return QRect(f.Left(), f.Top(), f.ClientWidth(), f.ClientHeight()).center(); };

  ShowSplash("on the screen", log.id());
  ASSERT_NE(FormSplash, nullptr);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Allows 2 pixels for integer rounding of the centre.
  EXPECT_LE((centre(*FormSplash) - screen.center()).manhattanLength(), 2);
  HideSplash();

  QMainWindow main;
  main.setGeometry(40, 30, 500, 300);
  main.show();
  ShowSplash("on the main window", log.id());
  ASSERT_NE(FormSplash, nullptr);
  // Once a main window is shown, the splash is centred on its frame and not on the screen.
  EXPECT_LE((centre(*FormSplash) - main.frameGeometry().center()).manhattanLength(), 2);
  HideSplash();
}

TEST_F(SplashTest, WorkerReturnsOnlyOnceTheWindowIsShownAndHideFreesIt) {
  std::atomic<int> phase{0};  // 1 shown, 2 go on, 3 hidden
  std::thread worker([&] {
    ShowSplash("Opening device", log.id());
    Log(log.id(), "worker: shown");
    phase = 1;
    while (phase.load() != 2) std::this_thread::sleep_for(1ms);
    HideSplash();
    Log(log.id(), "worker: hidden");
    phase = 3;
  });

  // While the UI thread does not run its loop the worker stays blocked.
  std::this_thread::sleep_for(100ms);
  // The worker's ShowSplash is still waiting for the UI thread, so it cannot have reached phase 1.
  EXPECT_EQ(phase.load(), 0);

  ASSERT_TRUE(testsupport::PumpEventsUntil([&] { return phase.load() == 1; }));
  ASSERT_NE(FormSplash, nullptr);
  EXPECT_TRUE(FormSplash->IsVisible());
  EXPECT_EQ(FormSplash->Text(), "Opening device");

  // The handshake keeps the worker's hide until the window's state has been checked here.
  phase = 2;
  ASSERT_TRUE(testsupport::PumpEventsUntil([&] { return phase.load() == 3; }));
  worker.join();
  EXPECT_EQ(FormSplash, nullptr);

  // This order shows that ShowSplash returned only after the show step had logged, and HideSplash
  // only after all four hide lines.
  std::vector<std::string> expected = {
      "ShowSplash Opening device",
      "ShowSplashIntern: create FormSpash",
      "ShowSplashIntern: show FormSplash",
      "worker: shown",
  };
  expected.insert(expected.end(), kHideLines.begin(), kHideLines.end());
  expected.push_back("worker: hidden");
  EXPECT_EQ(NewLines(), expected);
}

TEST_F(SplashTest, ConcurrentShowsKeepEachCallersTextWithItsLogId) {
  testsupport::LogCapture other;
  ASSERT_TRUE(other.ok());
  const std::string textA = "Source A connecting", textB = "Source B connecting to a longer name";
  std::atomic<int> ready{0}, finished{0};
  auto run = [&](const std::string& text, int id) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    // Two workers each show 50 times while the UI thread shows from inside the pump's predicate.
    // Whatever call wins last, the text and the Tag must come from the same caller.
    for (int i = 0; i < 50; ++i) ShowSplash(text, id);
    ++finished;
  };
  std::thread a(run, textA, log.id()), b(run, textB, other.id());
  // The UI thread shows too, between the workers' calls.
  ASSERT_TRUE(testsupport::PumpEventsUntil([&] {
    ShowSplash("UI thread", other.id());
    return finished.load() == 2;
  }));
  a.join();
  b.join();

  ASSERT_NE(FormSplash, nullptr);
  const std::string text = FormSplash->Text();
  const int tag = FormSplash->Tag();
  EXPECT_TRUE((text == textA && tag == log.id()) || (text == textB && tag == other.id()) ||
              (text == "UI thread" && tag == other.id()))
      << text << " / " << tag;
  ExpectFitsLabel(*FormSplash);
  // On the UI thread the call takes effect at once.
  ShowSplash(textA, log.id());  // after all of them: this one stays
  EXPECT_EQ(FormSplash->Text(), textA);
  EXPECT_EQ(FormSplash->Tag(), log.id());
  ExpectFitsLabel(*FormSplash);
}

// A worker's request that reaches the UI thread while the window repaints
// (which processes events) waits until the repainting step has returned.
TEST_F(SplashTest, WorkerHideDuringARepaintWaitsForTheShowToFinish) {
  std::atomic<bool> calling{false}, hidden{false};
  std::thread worker;
  // Called on the UI thread, RunOnUiThread runs the work inline.
  ASSERT_TRUE(platform::RunOnUiThread([&] {
    worker = std::thread([&] {
      calling = true;
      HideSplash();
      hidden = true;
    });
    while (!calling.load()) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // its request is queued by now
    ShowSplashIntern("Repainting", log.id());
    // The worker's pending hide must not free the window while this show step is still running.
    FormSplash->RepaintNow();  // processes events again, with the request pending
    EXPECT_NE(FormSplash, nullptr);
    EXPECT_EQ(FormSplash->Text(), "Repainting");
  }));
  // Only after the step returns does pumping let the queued hide free the window.
  ASSERT_TRUE(testsupport::PumpEventsUntil([&] { return hidden.load(); }));
  worker.join();
  EXPECT_EQ(FormSplash, nullptr);
}

TEST_F(SplashTest, FormOperationsFreeTheFormAndClearThePointer) {
  for (auto free : {&TFormSplash::HideIntern, &TFormSplash::FreeIntern}) {
    ShowSplash("to be freed", log.id());
    ASSERT_NE(FormSplash, nullptr);
    // Both functions take ownership of the shared form and clear FormSplash.
    free(std::unique_ptr<TFormSplash>(FormSplash));
    EXPECT_EQ(FormSplash, nullptr);
  }

  // ShowIntern on a separate form leaves FormSplash untouched. The id 7 only has to come back from
  // Tag.
  TFormSplash own;  // a form of its own is not the shared one
  own.ShowIntern("mine", 7);
  EXPECT_TRUE(own.IsVisible());
  EXPECT_EQ(own.Tag(), 7);
  ExpectFitsLabel(own);
  EXPECT_EQ(FormSplash, nullptr);
}

}  // namespace
