#include "platform/qt/splash_form.h"

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <utility>

namespace platform {

struct TFormSplash::Impl {
  QWidget* window = nullptr;
  QLabel* textLabel = nullptr;  // child of window
  int tag = 0;
  std::function<void(TFormSplash*)> onDestroy;

  ~Impl() { delete window; }
};

namespace {

// The window to centre on: the active one, else a visible main window.
QWidget* AnchorWindow(const QWidget* self) {
  QWidget* active = QApplication::activeWindow();
  if (active && active != self && active->isVisible()) return active;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != self && w->isVisible() && qobject_cast<QMainWindow*>(w)) return w;
  return nullptr;
}

}  // namespace

TFormSplash::TFormSplash() : d_(std::make_unique<Impl>()) {
  auto* w = new QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  d_->window = w;
  // A please-wait window must neither take the focus from the window the
  // user works in nor, when it closes, end the application.
  w->setAttribute(Qt::WA_ShowWithoutActivating);
  w->setAttribute(Qt::WA_QuitOnClose, false);
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, QColor::fromRgb(kSkyBlueRgb));
  w->setPalette(pal);
  // Tahoma when installed; otherwise font matching picks the nearest family.
  w->setFont(QFont(QStringLiteral("Tahoma"), 8));

  auto* label = new QLabel(w);
  label->setObjectName(QStringLiteral("TextLabel"));
  label->setTextFormat(Qt::PlainText);  // callers pass device and host names
  label->move(kLabelLeft, kLabelTop);
  d_->textLabel = label;
  label->adjustSize();
}

TFormSplash::~TFormSplash() {
  if (d_->onDestroy) std::exchange(d_->onDestroy, nullptr)(this);
}

int TFormSplash::Tag() const { return d_->tag; }
void TFormSplash::SetTag(int Tag) { d_->tag = Tag; }

void TFormSplash::SetText(const std::string& Text) {
  d_->textLabel->setText(QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())));
  d_->textLabel->adjustSize();
}

std::string TFormSplash::Text() const { return d_->textLabel->text().toStdString(); }

void TFormSplash::Show() { d_->window->show(); }

void TFormSplash::FitToLabel() {
  const QLabel* label = d_->textLabel;
  d_->window->resize(2 * label->x() + label->width(), 2 * label->y() + label->height());
}

void TFormSplash::CenterOnMainWindow() {
  QWidget* w = d_->window;
  QRect area;
  if (const QWidget* anchor = AnchorWindow(w)) {
    area = anchor->frameGeometry();
  } else if (const QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen()) {
    area = screen->availableGeometry();
  } else {
    return;
  }
  QRect r(QPoint(0, 0), w->frameGeometry().size());
  r.moveCenter(area.center());
  w->move(r.topLeft());
}

void TFormSplash::RepaintNow() {
  d_->window->repaint();
  // The window system maps and exposes a new window asynchronously; one pass
  // over the pending events lets the first paint reach the screen.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers);
}

void TFormSplash::Hide() { d_->window->hide(); }
void TFormSplash::Close() { d_->window->close(); }

void TFormSplash::ShowIntern(const std::string& Text, int LogId) {
  SetTag(LogId);
  SetText(Text);
  // Sized and placed before it appears, so it does not jump once visible.
  FitToLabel();
  CenterOnMainWindow();
  Show();
  RepaintNow();
}

void TFormSplash::HideIntern(std::unique_ptr<TFormSplash> Form) {
  if (Form) Form->Hide();
}

void TFormSplash::FreeIntern(std::unique_ptr<TFormSplash> Form) {
  if (!Form) return;
  Form->Hide();
  Form->Close();
}

void TFormSplash::SetOnDestroy(std::function<void(TFormSplash*)> Handler) { d_->onDestroy = std::move(Handler); }

bool TFormSplash::IsVisible() const { return d_->window->isVisible(); }
int TFormSplash::ClientWidth() const { return d_->window->width(); }
int TFormSplash::ClientHeight() const { return d_->window->height(); }
int TFormSplash::Left() const { return d_->window->x(); }
int TFormSplash::Top() const { return d_->window->y(); }
int TFormSplash::LabelLeft() const { return d_->textLabel->x(); }
int TFormSplash::LabelTop() const { return d_->textLabel->y(); }
int TFormSplash::LabelWidth() const { return d_->textLabel->width(); }
int TFormSplash::LabelHeight() const { return d_->textLabel->height(); }

unsigned TFormSplash::BackgroundRgb() const {
  return d_->window->palette().color(QPalette::Window).rgb() & 0xFFFFFFu;
}

std::string TFormSplash::FontFamily() const { return d_->window->font().family().toStdString(); }
int TFormSplash::FontPointSize() const { return d_->window->font().pointSize(); }

bool TFormSplash::IsFrameless() const { return d_->window->windowFlags().testFlag(Qt::FramelessWindowHint); }
bool TFormSplash::StaysOnTop() const { return d_->window->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

}  // namespace platform
