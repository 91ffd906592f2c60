/*
 * Implements the default login store behind ILoginStore. The account and the auto-login and
 * remember-password flags go to the program's INI file, the password stays only in the store
 * object, and the boot-start entry and client GUID go to the current user's registry. Boot-start
 * calls first check that the given program file exists. createDefaultLoginStore hands out a new
 * store on each call, and ownProgramPath gives the program path with backslashes, the form boot
 * start writes quoted and searches for.
 */
#include "app/ui/loginstore.h"

#include "app/core/registry_keys.h"
#include "app/core/settings.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

namespace {

constexpr const char* kRunValue = "Brindleway";

class IniLoginStore : public ILoginStore {
public:
    bool configExists() override { return QFileInfo::exists(configIniPath()); }
    QString get_login_account() override { return ini()->value(QStringLiteral("LOGIN/Acount")).toString(); }
    QString get_login_password() override { return password_; }
    // Only a stored 1 reads as on; a missing key or any other value gives false.
    bool get_auto_login() override { return ini()->value(QStringLiteral("LOGIN/autoLogin")).toInt() == 1; }
    bool get_remember_pwd() override { return ini()->value(QStringLiteral("LOGIN/rememberPwd")).toInt() == 1; }
    bool set_login_account(const QString& account) override { return write(QStringLiteral("LOGIN/Acount"), account); }
    bool set_login_password(const QString& password) override {
        password_ = password;
        return true;
    }
    bool set_auto_login(bool on) override { return write(QStringLiteral("LOGIN/autoLogin"), on ? 1 : 0); }
    bool set_remember_pwd(bool on) override { return write(QStringLiteral("LOGIN/rememberPwd"), on ? 1 : 0); }

    // False when the program file is missing or the run value cannot be read; otherwise true when
    // the stored command line contains the path, which matches the quoted form that set_boot_start
    // writes.
    bool is_boot_start(const QString& exePath) override {
        if (!QFileInfo::exists(QString(exePath).replace(QLatin1Char('\\'), QLatin1Char('/'))))
            return false;
        std::string value;
        if (platform::registry::getString(platform::registry::Hive::CurrentUser, RUN_KEY, kRunValue, value) != 0)
            return false;
        return QString::fromStdString(value).contains(exePath);
    }
    bool set_boot_start(const QString& exePath, bool on) override {
        if (!QFileInfo::exists(QString(exePath).replace(QLatin1Char('\\'), QLatin1Char('/'))))
            return false;
        using platform::registry::Hive;
        if (on)
            return platform::registry::setString(Hive::CurrentUser, RUN_KEY, kRunValue,
                                                 (QLatin1Char('"') + exePath + QLatin1Char('"')).toStdString()) == 0;
        unsigned long rc = platform::registry::deleteValue(Hive::CurrentUser, RUN_KEY, kRunValue);
        return rc == 0 || rc == 2;
    }

    QString get_client_guid() override {
        std::string value;
        platform::registry::getString(platform::registry::Hive::CurrentUser, PRODUCT_KEY, "client_guid", value);
        return QString::fromStdString(value);
    }
    bool set_client_guid(const QString& guid) override {
        return platform::registry::setString(platform::registry::Hive::CurrentUser, PRODUCT_KEY, "client_guid",
                                             guid.toStdString()) == 0;
    }

private:
    static std::unique_ptr<QSettings> ini() {
        return std::make_unique<QSettings>(configIniPath(), QSettings::IniFormat);
    }
    // Writes one key and syncs at once, reporting success only when QSettings shows no error after
    // the sync.
    static bool write(const QString& key, const QVariant& value) {
        auto s = ini();
        s->setValue(key, value);
        s->sync();
        return s->status() == QSettings::NoError;
    }

    QString password_;
};

} // namespace

std::unique_ptr<ILoginStore> createDefaultLoginStore() {
    return std::make_unique<IniLoginStore>();
}

QString ownProgramPath() {
    return QCoreApplication::applicationFilePath().replace(QLatin1Char('/'), QLatin1Char('\\'));
}
