#include "app/ui/uistyle.h"

#include <QEvent>
#include <QFile>
#include <QPainter>
#include <QVariant>
#include <QWidget>

// The resources live in a static library: they are registered on first use.
static void initUiResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(ui);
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
// drawn. It follows the target's place, size and visibility and takes no input.
class WindowShadow : public QWidget {
public:
    explicit WindowShadow(QWidget* target)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                               Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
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
    if (shadowOf(window))
        return;
    auto* shadow = new WindowShadow(window);
    window->setProperty("windowShadow", QVariant::fromValue<QObject*>(shadow));
    // The shadow is a window of its own; it goes with its window.
    QObject::connect(window, &QObject::destroyed, [shadow] { delete shadow; });
}

QWidget* shadowOf(QWidget* window) {
    return qobject_cast<QWidget*>(window->property("windowShadow").value<QObject*>());
}

} // namespace uistyle
