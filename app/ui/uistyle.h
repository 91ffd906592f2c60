// Small helpers for the window program's look: the shared style sheet and button image styles.
#pragma once

#include <QIcon>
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
// The program's icon (window, tray, dialogs).
QIcon productIcon();
// Whether the desktop shows translucent pixels as such: on X11 only while a compositing manager
// runs (without one they are black); other window systems (Wayland, offscreen) always compose.
bool compositing();
// A frameless window whose rounded corners let the desktop show through where it composes; an
// opaque window elsewhere.
void makeTranslucent(QWidget* window);
// The room the drop shadow takes around a window, on every side.
constexpr int kShadowMargin = 12;
// The drop shadow of our frameless windows (offset 0, 0): drawn in a margin around the window,
// which keeps its own size. Attaching twice keeps the first shadow. Where the desktop does not
// compose, a window gets no shadow.
void attachShadow(QWidget* window);
// The shadow attached to `window`, or null.
QWidget* shadowOf(QWidget* window);

} // namespace uistyle
