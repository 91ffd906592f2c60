// The update manifest: the request for update.ini, its values, and the check for a newer version.
#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include "app/core/network.h"

namespace Utils::UpdateManifest {

// The manifest request before downloadTinyFile adds its time part: "<base>?sid={uuid}".
QString requestUrl(const QString& base, const QUuid& sid);
// The whole request as it goes on the wire: "<base>?sid={uuid}?sid=<17-digit local time>".
QString wireUrl(const QString& base, const QUuid& sid, const QDateTime& localTime);
// "yyyyMMddhhmmsszzz".
QString timeDigits(const QDateTime& localTime);

// The largest manifest that is read or kept; a larger answer is refused.
constexpr long kMaxManifestBytes = 64 * 1024;

// "<application folder>/update.ini".
QString manifestPath();

// The two values of the section UPDATE of the last downloaded manifest, from one reading of the
// file; each empty when missing, at most 259 characters. Both empty when the file is missing,
// unreadable or larger than kMaxManifestBytes.
struct Manifest {
    QString version;
    QString url;
};
Manifest read();

// The program's own version (the application version, else the built-in one).
QString ownVersion();

// The body of QAppManager::hasNewVersion, with a way to end its transfer early. `manifest`, when
// given, receives the manifest as this check read it.
bool checkForNewVersion(QString& version, const TransferControl& control, Manifest* manifest = nullptr);

} // namespace Utils::UpdateManifest
