// What every place that shows the program's icon gets: the drawing in the window's blue, at the
// usual sizes, not a flat square.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QSet>
#include <gtest/gtest.h>

namespace testsupport {

// Mostly the window's blue, with a white drawing on it and rounded (clear) corners.
inline void expectProductImage(const QImage& shown, const char* where) {
    const QImage image = shown.convertToFormat(QImage::Format_ARGB32);
    ASSERT_GE(image.width(), 16) << where;
    const int area = image.width() * image.height();
    int blue = 0, white = 0, clear = 0;
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            colours.insert(c.rgba());
            if (c.alpha() < 32)
                ++clear;
            else if (c.red() > 230 && c.green() > 230 && c.blue() > 230)
                ++white;
            else if (c.blue() > 200 && c.red() < 120)
                ++blue;
        }
    }
    EXPECT_GT(blue, area / 3) << where;
    EXPECT_GT(white, area / 20) << where;
    EXPECT_GT(clear, 0) << where;
    EXPECT_GT(colours.size(), 20) << where;
}

inline void expectProductIcon(const QIcon& icon, const char* where) {
    ASSERT_FALSE(icon.isNull()) << where;
    for (int size : {16, 32, 48, 256})
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << where << ": " << size << " px";
    expectProductImage(icon.pixmap(48, 48).toImage(), where);
}

} // namespace testsupport
