#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QRect>
#include <QSize>
#include <cmath>

namespace tw {

// Layout in dialog units, as the window templates give it. One unit is a quarter of the UI font's
// average character width across and an eighth of its height down: 1.5 px by 1.625 px for an
// 8-point font at 96 dpi, and larger in step with the screen's DPI and the font, so that texts
// fit their controls whatever font the desktop uses.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font) {
    QFontMetricsF metrics(font);
    // The average width over the 52 letters, as the template's own platform measures it.
    static const QString kLetters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    across_ = metrics.horizontalAdvance(kLetters) / 52.0 / 4.0;
    down_ = metrics.height() / 8.0;
  }

  int x(int units) const { return static_cast<int>(std::lround(units * across_)); }
  int y(int units) const { return static_cast<int>(std::lround(units * down_)); }
  QRect rect(int left, int top, int width, int height) const {
    return {x(left), y(top), x(width), y(height)};
  }
  QSize size(int width, int height) const { return {x(width), y(height)}; }

 private:
  double across_ = 1.5;
  double down_ = 1.625;
};

}  // namespace tw
