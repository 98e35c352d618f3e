#include "core/splash.h"

#include <exception>
#include <memory>

#include "core/log/log.h"
#include "platform/qt/splash_form.h"
#include "platform/qt/ui_dispatch.h"

platform::TFormSplash* FormSplash = nullptr;

void ShowSplashIntern(const std::string& Text, int LogId) {
  if (!platform::IsUiThread()) {
    LogError(LogId, "ShowSplashIntern: not on the UI thread");
    return;
  }
  if (!FormSplash) {
    Log(LogId, "ShowSplashIntern: create FormSpash");
    auto form = std::make_unique<platform::TFormSplash>();
    // However the form is freed, the global must not outlive it.
    form->SetOnDestroy([](platform::TFormSplash* self) {
      if (FormSplash == self) FormSplash = nullptr;
    });
    FormSplash = form.release();
  }
  Log(LogId, "ShowSplashIntern: show FormSplash");
  FormSplash->ShowIntern(Text, LogId);  // last: its repaint may process events
}

void HideSplashIntern() {
  if (!platform::IsUiThread()) {
    // FormSplash may not even be read here; the default log gets the fault.
    LogError(0, "HideSplashIntern: not on the UI thread");
    return;
  }
  if (!FormSplash) return;
  platform::TFormSplash* form = FormSplash;
  const int logId = form->Tag();
  Log(logId, "HideSplashIntern: FormSplash.Hide");
  form->Hide();
  Log(logId, "HideSplashIntern: FormSplash.Close");
  form->Close();
  Log(logId, "HideSplashIntern: FormSplash.Free");
  FormSplash = nullptr;
  delete form;
  Log(logId, "HideSplashIntern: END");
}

void ShowSplash(const std::string& Text, int LogId) {
  Log(LogId, "ShowSplash " + Text);
  try {
    platform::RunOnUiThread([Text, LogId] { ShowSplashIntern(Text, LogId); });
  } catch (const std::exception& e) {
    // The window is a courtesy: its failure must not stop the caller's work.
    LogException(LogId, "ShowSplash", e);
  }
}

void HideSplash() {
  try {
    platform::RunOnUiThread([] { HideSplashIntern(); });
  } catch (const std::exception& e) {
    LogException(0, "HideSplash", e);
  }
}
