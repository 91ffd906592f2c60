#include "app/ui/uistyle.h"

#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QLayout>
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

void attachShadow(QWidget* window) {
    // A translucent frameless window draws the shadow around its content widget.
    QWidget* content = window->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    if (!content)
        return;
    auto* effect = new QGraphicsDropShadowEffect(content);
    effect->setOffset(0, 0);
    effect->setBlurRadius(12);
    effect->setColor(QColor(0, 0, 0, 90));
    content->setGraphicsEffect(effect);
}

} // namespace uistyle
