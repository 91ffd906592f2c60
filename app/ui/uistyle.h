// Small helpers for the window program's look: the shared style sheet and button image styles.
#pragma once

#include <QString>

class QWidget;

namespace uistyle {

// The style sheet resource shared by the main window and its dialogs; empty when missing.
// Also registers the images and style sheets, so every window calls it before using them.
QString loadStyleSheet();
// "QPushButton#name{border-image:url(:/image/Resource/<base>-normal.png);}" with its hover and
// pressed forms; the pressed image is the normal one.
QString borderImages(const QString& objectName, const QString& base);
// The same with separate hover and pressed images (<base>-hover.png, <base>-pressed.png).
QString borderImages3(const QString& objectName, const QString& base);
// The room the drop shadow takes around a window, on every side.
constexpr int kShadowMargin = 12;
// The drop shadow of our frameless windows (offset 0, 0): drawn in a margin around the window,
// which keeps its own size. Attaching twice keeps the first shadow.
void attachShadow(QWidget* window);
// The shadow attached to `window`, or null.
QWidget* shadowOf(QWidget* window);

} // namespace uistyle
