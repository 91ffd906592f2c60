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

// "<application folder>/update.ini".
QString manifestPath();
// A value of the section UPDATE of the last downloaded manifest; empty when missing, at most 259 characters.
QString value(const char* key);

// The program's own version (the application version, else the built-in one).
QString ownVersion();

// The body of QAppManager::hasNewVersion, with a way to end its transfer early.
bool checkForNewVersion(QString& version, const TransferControl& control);

} // namespace Utils::UpdateManifest
