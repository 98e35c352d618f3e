#pragma once
// What the screenshot tests share: pictures saved under the build tree with
// the screen's size in their names, and the checks of what a picture shows
// (the window fits the screen, every shown control can be reached, no text
// is cut, the window system shows the window's own title).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#ifdef TRELVOR_SCREENSHOT_XCB
#include <xcb/xcb.h>
#endif

namespace screenshots {

// "1600x1000": the size of the screen the test runs on.
inline std::string ScreenSize() {
  const QSize s = QGuiApplication::primaryScreen()->size();
  return std::to_string(s.width()) + "x" + std::to_string(s.height());
}

// Saves the picture as screenshots/<name>_<screen size>.png and checks it
// is not blank (more than a handful of colours).
inline QImage SaveShot(const QPixmap& shot, const std::string& name) {
  const QString dir = QStringLiteral(TRELVOR_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  const QString file = dir + QStringLiteral("/") + QString::fromStdString(name + "_" + ScreenSize() + ".png");
  EXPECT_TRUE(shot.save(file, "PNG")) << file.toStdString();
  std::printf("screenshot: %s\n", file.toStdString().c_str());
  const QImage img = shot.toImage();
  QSet<QRgb> colours;
  for (int y = 0; y < img.height(); y += 3)
    for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
  EXPECT_GT(colours.size(), 8) << name;
  return img;
}

// The window with its frame lies in the screen's available area.
inline void ExpectFitsTheScreen(const QWidget& window) {
  const QRect available = window.screen()->availableGeometry();
  const QRect frame = window.frameGeometry();
  EXPECT_TRUE(available.contains(frame)) << window.objectName().toStdString() << " " << frame.width() << "x"
                                         << frame.height() << "+" << frame.x() << "+" << frame.y() << " outside "
                                         << available.width() << "x" << available.height();
}

// The scroll area whose content holds w (null: none below window).
inline QScrollArea* ScrolledIn(const QWidget* w, const QWidget* window) {
  for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(p)) return area;
  return nullptr;
}

// Every shown control of window has a size and lies inside its parent and
// inside the window, or, in a scroll area, inside the area's content (it is
// scrolled to). Labels, buttons and memos show their whole text.
inline void ExpectReachableAndUncut(QWidget& window) {
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&window) || w->isWindow() || w->objectName().isEmpty() ||
        w->objectName().startsWith(QStringLiteral("qt_")))
      continue;
    const std::string name = w->objectName().toStdString();
    EXPECT_FALSE(w->size().isEmpty()) << name;
    QScrollArea* area = ScrolledIn(w, &window);
    QWidget* room = area ? area->widget() : &window;
    if (w != room) {
      const QRect r(w->mapTo(room, QPoint(0, 0)), w->size());
      EXPECT_TRUE(room->rect().contains(r)) << name << " at " << r.x() << "," << r.y() << " " << r.width() << "x"
                                            << r.height() << " outside " << room->objectName().toStdString();
    }
    if (QWidget* p = w->parentWidget(); p && !p->isWindow() && !qobject_cast<QScrollArea*>(p->parentWidget())) {
      EXPECT_TRUE(p->rect().contains(w->geometry())) << name << " outside " << p->objectName().toStdString();
    }
  }
  for (QLabel* l : window.findChildren<QLabel*>()) {
    if (!l->isVisibleTo(&window) || l->text().isEmpty()) continue;
    const std::string name = l->objectName().toStdString() + " \"" + l->text().toStdString() + "\"";
    if (l->wordWrap()) {
      EXPECT_GE(l->height(), l->heightForWidth(l->width())) << name;
      // The widest piece the text cannot be broken in.
      EXPECT_GE(l->width(), l->minimumSizeHint().width()) << name;
    } else {
      EXPECT_GE(l->width(), l->sizeHint().width()) << name;
      EXPECT_GE(l->height(), l->sizeHint().height()) << name;
    }
  }
  for (QAbstractButton* b : window.findChildren<QAbstractButton*>()) {
    if (!b->isVisibleTo(&window) || b->text().isEmpty()) continue;
    EXPECT_GE(b->width(), b->minimumSizeHint().width()) << b->objectName().toStdString();
  }
  for (QPlainTextEdit* m : window.findChildren<QPlainTextEdit*>()) {
    if (!m->isVisibleTo(&window)) continue;
    EXPECT_EQ(m->verticalScrollBar()->maximum(), 0) << m->objectName().toStdString();
    EXPECT_EQ(m->horizontalScrollBar()->maximum(), 0) << m->objectName().toStdString();
  }
}

// The title the window system shows for window (_NET_WM_NAME); none when
// the test does not run on X.
inline std::optional<std::string> WindowSystemTitle(QWidget& window) {
#ifdef TRELVOR_SCREENSHOT_XCB
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return std::nullopt;
  xcb_connection_t* c = x11->connection();
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  };
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, static_cast<xcb_window_t>(window.winId()), atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 1024),
      nullptr);
  if (!r) return std::nullopt;
  std::string title(static_cast<const char*>(xcb_get_property_value(r)),
                    static_cast<size_t>(xcb_get_property_value_length(r)));
  std::free(r);
  return title;
#else
  (void)window;
  return std::nullopt;
#endif
}

// The window system shows the window's title as it is, nothing appended.
inline void ExpectOwnTitle(QWidget& window, const std::string& title) {
  EXPECT_EQ(window.windowTitle().toStdString(), title);
  if (const auto shown = WindowSystemTitle(window)) {
    EXPECT_EQ(*shown, title);
  }
}

}  // namespace screenshots
