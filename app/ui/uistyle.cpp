#include "app/ui/uistyle.h"

#include <QEvent>
#include <QFile>
#include <QPainter>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <QX11Info>

// The resources live in a static library: they are registered on first use.
static void initUiResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(ui);
        Q_INIT_RESOURCE(icon);
        return true;
    }();
    (void)done;
}

namespace uistyle {

QString loadStyleSheet() {
    initUiResources();
    QFile f(QStringLiteral(":/QSS/res/qss/QLineEdit.qss"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

QIcon productIcon() {
    initUiResources();
    return QIcon(QStringLiteral(":/image/Resource/logo.ico"));
}

bool compositing() {
    return !QX11Info::isPlatformX11() || QX11Info::isCompositingManagerRunning();
}

void makeTranslucent(QWidget* window) {
    window->setAttribute(Qt::WA_TranslucentBackground, compositing());
}

QString borderImages(const QString& objectName, const QString& base) {
    QString img = QStringLiteral(":/image/Resource/") + base;
    return QStringLiteral("QPushButton#%1{border-image:url(%2-normal.png);}"
                          "QPushButton#%1:hover{border-image:url(%2-hover.png);}"
                          "QPushButton#%1:pressed{border-image:url(%2-normal.png);}")
        .arg(objectName, img);
}

QString borderImages3(const QString& objectName, const QString& base) {
    QString img = QStringLiteral(":/image/Resource/") + base;
    return QStringLiteral("QPushButton#%1{border-image:url(%2-normal.png);}"
                          "QPushButton#%1:hover{border-image:url(%2-hover.png);}"
                          "QPushButton#%1:pressed{border-image:url(%2-pressed.png);}")
        .arg(objectName, img);
}

namespace {

// The shadow of a frameless window: a window of its own, behind the target and larger than it by
// the shadow's margin on every side, so the target keeps its own size and the shadow has room to be
// drawn. It follows the target's place, size and visibility and takes no input. A dialog's shadow
// belongs to the dialog's own parent window, so that a window manager keeps it above that window
// (and below the dialog), as it keeps the dialog.
class WindowShadow : public QWidget {
public:
    explicit WindowShadow(QWidget* target)
        : QWidget(target->parentWidget() ? target->parentWidget()->window() : nullptr,
                  Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                      Qt::NoDropShadowWindowHint),
          target_(target) {
        setObjectName(QStringLiteral("windowShadow"));
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        target->installEventFilter(this);
        follow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == target_) {
            switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::WindowStateChange:
                follow();
                break;
            default:
                break;
            }
        }
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        // Rings from the target's edge outwards, fading to nothing at the margin's edge.
        const QRectF inner = QRectF(rect()).adjusted(kShadowMargin, kShadowMargin, -kShadowMargin, -kShadowMargin);
        for (int i = 1; i <= kShadowMargin; ++i) {
            double fade = 1.0 - static_cast<double>(i - 1) / kShadowMargin;
            painter.setPen(QPen(QColor(0, 0, 0, static_cast<int>(70 * fade * fade)), 1.0));
            painter.drawRoundedRect(inner.adjusted(-i + 0.5, -i + 0.5, i - 0.5, i - 0.5), kCornerRadius + i,
                                    kCornerRadius + i);
        }
    }

private:
    static constexpr int kCornerRadius = 15;

    void follow() {
        const bool shown = target_->isVisible() && !target_->isMinimized();
        if (!shown) {
            hide();
            return;
        }
        setGeometry(target_->geometry().adjusted(-kShadowMargin, -kShadowMargin, kShadowMargin, kShadowMargin));
        if (!isVisible()) {
            show();
            target_->raise(); // the shadow stays behind its window
        }
    }

    QWidget* target_;
};

} // namespace

void attachShadow(QWidget* window) {
    if (shadowOf(window) || !compositing())
        return;
    QPointer<WindowShadow> shadow = new WindowShadow(window);
    window->setProperty("windowShadow", QVariant::fromValue<QObject*>(shadow.data()));
    // The shadow is a window of its own; it goes with its window (or before it, with the parent
    // window that also owns it).
    QObject::connect(window, &QObject::destroyed, [shadow] { delete shadow.data(); });
}

QWidget* shadowOf(QWidget* window) {
    return qobject_cast<QWidget*>(window->property("windowShadow").value<QObject*>());
}

} // namespace uistyle
