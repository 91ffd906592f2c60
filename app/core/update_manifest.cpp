#include "app/core/update_manifest.h"

#include <QCoreApplication>
#include <QDebug>
#include <SimpleIni.h>

#include "app/core/qappmanager.h"
#include "app/core/settings.h"
#include "platform/environment.h"

namespace Utils::UpdateManifest {

namespace {
// The private-profile reads of the manifest have room for 260 characters, the last one the terminator.
constexpr int kValueRoom = 260;
} // namespace

QString requestUrl(const QString& base, const QUuid& sid) {
    return base + QStringLiteral("?sid=") + sid.toString(QUuid::WithBraces).toLower();
}

QString timeDigits(const QDateTime& localTime) {
    return localTime.toString(QStringLiteral("yyyyMMddhhmmsszzz"));
}

QString wireUrl(const QString& base, const QUuid& sid, const QDateTime& localTime) {
    return requestUrl(base, sid) + QStringLiteral("?sid=") + timeDigits(localTime);
}

QString manifestPath() {
    return QString::fromStdString(platform::appDir()) + QStringLiteral("/update.ini");
}

QString value(const char* key) {
    CSimpleIniA ini;
    ini.SetUnicode(true);
    if (ini.LoadFile(manifestPath().toLocal8Bit().constData()) < 0)
        return QString();
    const char* v = ini.GetValue("UPDATE", key, "");
    std::string text = v ? v : "";
    if (text.size() > static_cast<size_t>(kValueRoom - 1))
        text.resize(kValueRoom - 1);
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

QString ownVersion() {
    QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral(BRINDLEWAY_VERSION) : v;
}

bool checkForNewVersion(QString& version, const TransferControl& control) {
    QString request = requestUrl(settings().UPDATE_INI_URL, QUuid::createUuid());
    if (Network::downloadTinyFile(request, QString(), control) != Network::OK)
        return false;
    QString latest = value("Version");
    qDebug().noquote() << latest;
    if (QAppManager::compareVersion(ownVersion(), latest) != -1)
        return false;
    version = latest;
    return true;
}

} // namespace Utils::UpdateManifest
