#include "app/client/loginstore.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "app/core/cutils.h"
#include "app/core/settings.h"

using CommonUtils::CUtils;

namespace {

// The login settings as CUtils keeps them: configure.ini's LOGIN section, the Run value, the
// device serial in the user's registry.
class CUtilsLoginStore : public ILoginStore {
public:
    bool configExists() override { return QFileInfo::exists(configIniPath()); }
    QString get_login_account() override { return QString::fromStdString(CUtils::get_login_account()); }
    QString get_login_password() override { return QString::fromStdString(CUtils::get_login_password()); }
    bool get_auto_login() override { return CUtils::get_auto_login(); }
    bool get_remember_pwd() override { return CUtils::get_remember_pwd(); }
    bool set_login_account(const QString& account) override { return CUtils::set_login_account(account.toStdString()); }
    bool set_login_password(const QString& password) override {
        return CUtils::set_login_password(password.toStdString());
    }
    bool set_auto_login(bool on) override { return CUtils::set_auto_login(on); }
    bool set_remember_pwd(bool on) override { return CUtils::set_remember_pwd(on); }
    bool is_boot_start(const QString& exePath) override { return CUtils::is_boot_start(exePath.toStdString()); }
    bool set_boot_start(const QString& exePath, bool on) override {
        return CUtils::set_boot_start(exePath.toStdString(), on);
    }
    QString get_client_guid() override {
        std::string serial;
        return CUtils::get_client_guid(serial) ? QString::fromStdString(serial) : QString();
    }
    bool set_client_guid(const QString& guid) override { return CUtils::set_client_guid(guid.toStdString()); }
};

} // namespace

std::unique_ptr<ILoginStore> createDefaultLoginStore() {
    return std::make_unique<CUtilsLoginStore>();
}

QString ownProgramPath() {
    return QCoreApplication::applicationFilePath();
}
