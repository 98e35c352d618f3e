#pragma once
// The please-wait window: a small borderless window that stays on top and
// shows one line of text on a sky-blue background.
//
// A TFormSplash is a UI object: create, use and destroy it only on the UI
// thread of a live QApplication (see ui_dispatch.h for reaching that thread)
// and destroy it before the application. Its text is shown as plain text.
#include <functional>
#include <memory>
#include <string>

namespace platform {

class TFormSplash {
 public:
  // Where the label sits inside the window; the window keeps the same
  // margins right and below it.
  static constexpr int kLabelLeft = 24;
  static constexpr int kLabelTop = 24;
  // The background colour (RGB 166, 202, 240, as 0xRRGGBB).
  static constexpr unsigned kSkyBlueRgb = 0xA6CAF0;

  // Creates the window hidden, with no owner window.
  TFormSplash();
  // Calls the destroy handler (if any) first.
  ~TFormSplash();
  TFormSplash(const TFormSplash&) = delete;
  TFormSplash& operator=(const TFormSplash&) = delete;

  // The log id of whoever showed the window last.
  int Tag() const;
  void SetTag(int Tag);

  // Sets the label's text; the label takes the size of its text.
  void SetText(const std::string& Text);
  std::string Text() const;

  void Show();
  // Sizes the window so that the label has equal margins all round:
  // 2 × label left + label width by 2 × label top + label height.
  void FitToLabel();
  // Puts the window in the middle of the application's active window, else
  // of its main window, else of the screen.
  void CenterOnMainWindow();
  // Paints the window now, so that it can be seen before the UI thread
  // starts a long operation. Processes pending window events (no user
  // input, no socket notifiers) to do so.
  void RepaintNow();
  void Hide();
  void Close();

  // Show with the given text: Tag := LogId, text, show, fit, centre, repaint.
  void ShowIntern(const std::string& Text, int LogId);
  // Hide and free the form.
  static void HideIntern(std::unique_ptr<TFormSplash> Form);
  // Hide, close and free the form.
  static void FreeIntern(std::unique_ptr<TFormSplash> Form);

  // Called from the destructor, so that whoever keeps a pointer to this form
  // can drop it however the form is freed.
  void SetOnDestroy(std::function<void(TFormSplash*)> Handler);

  // State for checks and tests.
  bool IsVisible() const;
  int ClientWidth() const;
  int ClientHeight() const;
  int Left() const;  // window position on the screen
  int Top() const;
  int LabelLeft() const;
  int LabelTop() const;
  int LabelWidth() const;
  int LabelHeight() const;
  unsigned BackgroundRgb() const;  // 0xRRGGBB
  std::string FontFamily() const;  // the family asked for
  int FontPointSize() const;
  bool IsFrameless() const;
  bool StaysOnTop() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace platform
