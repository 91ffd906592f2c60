// Frameless windows on an X11 desktop with and without a compositing manager: translucency and
// the drop shadow only where the desktop composes; a dialog's shadow stays with its dialog.
#include "app/ui/qlogoutwidget.h"
#include "app/ui/uistyle.h"
#include "tests/ui/ui_fakes.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QX11Info>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <memory>
#include <string>

namespace {

using uitest::pumpUntil;

// A stand-in compositing manager: a client of its own that owns the screen's _NET_WM_CM_S0
// selection, which is how a compositing manager announces itself.
class CompositingManager {
public:
    CompositingManager() {
        conn_ = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const std::string name = "_NET_WM_CM_S0";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
        xcb_set_selection_owner(conn_, window_, atom->atom, XCB_CURRENT_TIME);
        free(atom);
        xcb_flush(conn_);
    }
    ~CompositingManager() {
        xcb_destroy_window(conn_, window_);
        xcb_disconnect(conn_);
    }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
};

TEST(Compositing, WithoutACompositingManagerNoShadowAndNoTranslucentCorners) {
    ASSERT_TRUE(QX11Info::isPlatformX11());
    ASSERT_FALSE(uistyle::compositing());
    auto dialog = std::make_unique<QLogoutWidget>(nullptr);
    EXPECT_FALSE(dialog->testAttribute(Qt::WA_TranslucentBackground));
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->move(200, 200);
    dialog->show();
    uistyle::attachShadow(dialog.get());
    EXPECT_EQ(uistyle::shadowOf(dialog.get()), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return dialog->windowHandle() && dialog->windowHandle()->isExposed(); }));
    // The corner outside the rounded frame shows the window's own background, not black.
    QImage shot;
    ASSERT_TRUE(pumpUntil([&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0, dialog->x(), dialog->y(), 4, 4).toImage();
        return !shot.isNull() && shot.pixelColor(0, 0) != QColor(0, 0, 0);
    })) << "corner pixel "
        << shot.pixelColor(0, 0).name().toStdString();
}

TEST(Compositing, WithACompositingManagerTranslucencyAndAShadowAboveTheParentWindow) {
    CompositingManager manager;
    ASSERT_TRUE(pumpUntil([] { return uistyle::compositing(); }));
    QWidget main(nullptr, Qt::FramelessWindowHint | Qt::Window);
    uistyle::makeTranslucent(&main);
    EXPECT_TRUE(main.testAttribute(Qt::WA_TranslucentBackground));
    main.resize(480, 560);
    main.show();
    uistyle::attachShadow(&main);
    ASSERT_NE(uistyle::shadowOf(&main), nullptr);

    auto* dialog = new QLogoutWidget(&main);
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_TranslucentBackground));
    dialog->show();
    uistyle::attachShadow(dialog);
    QWidget* shadow = uistyle::shadowOf(dialog);
    ASSERT_NE(shadow, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return shadow->isVisible(); }));
    // A window manager stacks a window above the one it is transient for: the dialog's shadow goes
    // with the dialog, above the main window.
    ASSERT_NE(shadow->windowHandle(), nullptr);
    EXPECT_EQ(shadow->windowHandle()->transientParent(), main.windowHandle());
    EXPECT_EQ(dialog->windowHandle()->transientParent(), main.windowHandle());
    dialog->close(); // deletes itself and its shadow
    EXPECT_TRUE(pumpUntil([&] { return main.findChildren<QLogoutWidget*>().isEmpty(); }));
}

} // namespace
