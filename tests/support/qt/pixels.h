#pragma once
// Counting what a picture of a widget shows, for tests of what is drawn
// (a flag set on a widget is not always what its style paints).
#include <QColor>
#include <QImage>

namespace testsupport {

// Pixels of pure-ish red in img (changed values, error lines, their
// anti-aliased edges mostly excluded).
inline int RedPixels(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      n += c.red() > 180 && c.green() < 90 && c.blue() < 90;
    }
  return n;
}

// Pixels of img darker (in lightness) than limit.
inline int PixelsDarkerThan(const QImage& img, const QColor& limit) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += img.pixelColor(x, y).lightness() < limit.lightness();
  return n;
}

}  // namespace testsupport
