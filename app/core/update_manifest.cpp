#include "app/core/update_manifest.h"

#include <QCoreApplication>
#include <QDebug>

#include "app/core/qappmanager.h"
#include "app/core/settings.h"
#include "platform/environment.h"
#include "platform/private_profile.h"

namespace Utils::UpdateManifest {

namespace {
// The private-profile reads of the manifest have room for 260 characters, the last one the terminator.
constexpr std::size_t kValueRoom = 260;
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

Manifest read() {
    const auto profile = platform::profile::Profile::read(manifestPath().toLocal8Bit().toStdString(),
                                                          static_cast<std::size_t>(kMaxManifestBytes));
    auto value = [&profile](const char* key) {
        return QString::fromStdString(profile.getString("UPDATE", key, std::string(), kValueRoom));
    };
    return Manifest{value("Version"), value("URL")};
}

QString ownVersion() {
    QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral(BRINDLEWAY_VERSION) : v;
}

bool checkForNewVersion(QString& version, const TransferControl& control, Manifest* manifest) {
    QString request = requestUrl(settings().UPDATE_INI_URL, QUuid::createUuid());
    if (Network::downloadTinyFile(request, QString(), control) != Network::OK)
        return false;
    const Manifest current = read();
    if (manifest)
        *manifest = current;
    const QString& latest = current.version;
    qDebug().noquote() << latest;
    if (QAppManager::compareVersion(ownVersion(), latest) != -1)
        return false;
    version = latest;
    return true;
}

} // namespace Utils::UpdateManifest
