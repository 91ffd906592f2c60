// The login settings in configure.ini, the device serial and the boot-start entry of CommonUtils::CUtils.
#include "app/core/cutils.h"

#include "app/core/registry_keys.h"
#include "app/core/settings.h"
#include "platform/environment.h"
#include "platform/private_profile.h"
#include "platform/registry.h"

#include <QDebug>
#include <QUuid>

#include <sys/stat.h>

namespace CommonUtils {

namespace {

constexpr const char* kSection = "LOGIN";
constexpr const char* kRunValue = "Brindleway";
constexpr const char* kGuidValue = "client_guid";
// Registry and INI reads fill 260 characters, the terminator included.
constexpr size_t kValueRoom = 259;
constexpr size_t kRunValueRoom = 1023;

std::string iniPath() {
    return configIniPath().toStdString();
}

bool writeKey(const char* key, const std::string& value) {
    return platform::profile::writeString(iniPath(), kSection, key, value) == 0;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string lower(const QString& s) {
    return s.toLower().toStdString();
}

// UTF-16 length, as the wide registry calls count.
size_t wideLength(const std::string& utf8) {
    return static_cast<size_t>(QString::fromStdString(utf8).size());
}

} // namespace

void CUtils::init_config_path() {
    setConfigIniPath(QString::fromStdString(platform::appDir() + "/configure.ini"));
}

std::string CUtils::get_login_account() {
    return platform::profile::getString(iniPath(), kSection, "Acount");
}

bool CUtils::set_login_account(const std::string& account) {
    return writeKey("Acount", account);
}

std::string CUtils::get_login_password() {
    std::string stored = platform::profile::getString(iniPath(), kSection, "pwd");
    if (stored.empty())
        return std::string();
    // Kept as bytes: the scrambled text ends in the password's own last byte, which need not be
    // valid UTF-8 on its own.
    QByteArray scrambled = QByteArray::fromBase64(QByteArray::fromStdString(stored));
    return unscramble_password(scrambled.toStdString());
}

namespace {

// The saved password is kept while remember-password or automatic login is on, and only then.
bool passwordWanted() {
    return CUtils::get_remember_pwd() || CUtils::get_auto_login();
}

// Sets one of the two boxes. Turning the last one off removes the password first: a kill between
// the two writes then leaves a box on without a password, never a password with both boxes off.
bool setBox(const char* key, bool on, bool otherBoxOn) {
    if (!on && !otherBoxOn && platform::profile::deleteKey(iniPath(), kSection, "pwd") != 0)
        return false;
    return writeKey(key, on ? "1" : "0");
}

} // namespace

bool CUtils::set_login_password(const std::string& password) {
    // Not written (and any earlier one removed) while neither box asks for it.
    if (!passwordWanted()) {
        platform::profile::deleteKey(iniPath(), kSection, "pwd");
        return false;
    }
    QByteArray saved = QByteArray::fromStdString(scramble_password(password)).toBase64();
    // configure.ini gives back 259 characters; a longer form would come back as another password.
    if (static_cast<size_t>(saved.size()) > kValueRoom) {
        platform::profile::deleteKey(iniPath(), kSection, "pwd");
        return false;
    }
    unsigned long err = platform::profile::writeString(iniPath(), kSection, "pwd", saved.toStdString());
    if (err != 0) {
        qDebug().noquote().nospace() << " write ini file failed,error code : " << err;
        return false;
    }
    return true;
}

bool CUtils::get_auto_login() {
    return platform::profile::getInt(iniPath(), kSection, "autoLogin", 0) == 1;
}

bool CUtils::get_remember_pwd() {
    return platform::profile::getInt(iniPath(), kSection, "rememberPwd", 0) == 1;
}

bool CUtils::set_auto_login(bool on) {
    return setBox("autoLogin", on, get_remember_pwd());
}

bool CUtils::set_remember_pwd(bool on) {
    return setBox("rememberPwd", on, get_auto_login());
}

bool CUtils::get_client_guid(std::string& serial) {
    std::string value;
    if (platform::registry::getString(platform::registry::Hive::CurrentUser, PRODUCT_KEY, kGuidValue, value) != 0)
        return false;
    if (wideLength(value) > kValueRoom)
        return false; // does not fit the reader's room
    serial = value;
    return true;
}

bool CUtils::set_client_guid(const std::string& serial) {
    QString text = QString::fromStdString(serial);
    text.truncate(static_cast<int>(kValueRoom));
    using platform::registry::Hive;
    if (!platform::registry::keyExists(Hive::CurrentUser, PRODUCT_KEY) &&
        platform::registry::createKey(Hive::CurrentUser, PRODUCT_KEY) != 0)
        return false;
    return platform::registry::setString(Hive::CurrentUser, PRODUCT_KEY, kGuidValue, text.toStdString()) == 0;
}

std::string CUtils::make_device_serial() {
    return QUuid::createUuid().toString(QUuid::Id128).toUpper().toStdString();
}

bool CUtils::is_boot_start(const std::string& exePath) {
    if (!fileExists(exePath))
        return false;
    std::string value;
    if (platform::registry::getString(platform::registry::Hive::CurrentUser, RUN_KEY, kRunValue, value) != 0)
        return false;
    if (wideLength(value) > kValueRoom)
        return false;
    return lower(QString::fromStdString(value)).find(lower(QString::fromStdString(exePath))) != std::string::npos;
}

bool CUtils::set_boot_start(const std::string& exePath, bool on) {
    if (!fileExists(exePath))
        return false;
    using platform::registry::Hive;
    if (!on)
        return platform::registry::deleteValue(Hive::CurrentUser, RUN_KEY, kRunValue) == 0;
    std::string command = "\"" + exePath + "\" bootstart";
    // A cut command would start nothing; refuse it instead.
    if (wideLength(command) > kRunValueRoom)
        return false;
    if (!platform::registry::keyExists(Hive::CurrentUser, RUN_KEY) &&
        platform::registry::createKey(Hive::CurrentUser, RUN_KEY) != 0)
        return false;
    return platform::registry::setString(Hive::CurrentUser, RUN_KEY, kRunValue, command) == 0;
}

} // namespace CommonUtils
