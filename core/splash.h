#pragma once
// The please-wait window: one small window that shows a line of text while a
// connection is opened or closed. Any thread may show or hide it; the window
// itself lives on the UI thread (reached through platform/qt/ui_dispatch.h).
//
// ShowSplash and HideSplash block until the UI thread has run them, so never
// call them from a thread the UI thread waits for or joins. Without a
// QApplication they only log and return at once.
#include <string>

namespace platform {
class TFormSplash;
}

// The window, or nullptr. Only the UI thread reads or writes it (tests read
// it there, or through platform::RunOnUiThread).
extern platform::TFormSplash* FormSplash;

// Logs "ShowSplash " + Text to LogId, then shows Text in the window on the UI
// thread. While the window is shown a further call only changes its text and
// size. Text and LogId travel with the call, so concurrent callers each show
// their own text (the last one to reach the UI thread stays).
void ShowSplash(const std::string& Text, int LogId);
// Hides and frees the window on the UI thread; nothing (and no log line)
// when there is none.
void HideSplash();

// The UI-thread steps behind ShowSplash and HideSplash. Called on another
// thread they log an error and do nothing.
void ShowSplashIntern(const std::string& Text, int LogId);
void HideSplashIntern();
