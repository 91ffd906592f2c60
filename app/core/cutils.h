// CommonUtils::CUtils: the login settings in configure.ini, the device serial and the boot-start
// entry in the user's registry, the saved-password scrambler, the login encryption, the account
// validators and the text conversions. All members are stateless statics; texts are byte strings
// (UTF-8, the system code page here) unless said otherwise.
#pragma once

#include <QByteArray>
#include <QString>
#include <string>

namespace CommonUtils {

class CUtils {
public:
    // --- login settings and device identity ---

    // Sets CONFIG_INI_PATH to "<application folder>/configure.ini".
    static void init_config_path();
    static std::string get_login_account();
    static bool set_login_account(const std::string& account);
    // The password restored from `pwd`; empty when there is none.
    static std::string get_login_password();
    // Stores the password scrambled, only while rememberPwd is 1 (otherwise any stored `pwd` is
    // removed). False when the write failed or the saved form would not read back whole.
    static bool set_login_password(const std::string& password);
    static bool get_auto_login();
    static bool get_remember_pwd();
    static bool set_auto_login(bool on);
    // Turning it off also removes a stored `pwd`.
    static bool set_remember_pwd(bool on);
    static bool get_client_guid(std::string& serial);
    static bool set_client_guid(const std::string& serial);
    // A new device serial: 32 upper-case hexadecimal digits from a random UUID.
    static std::string make_device_serial();
    static bool is_boot_start(const std::string& exePath);
    static bool set_boot_start(const std::string& exePath, bool on);

    // --- saved-password protection and login encryption ---

    static std::string scramble_password(const std::string& password);
    static std::string unscramble_password(const std::string& scrambled);
    static std::string md5_hex(const std::string& text);
    // Base64 of the PKCS #1 v1.5 blocks of `plain` under the PEM public key; empty for an empty
    // text, and empty when the key can't be read or any block fails.
    static std::string rsa_public_encrypt(const std::string& plain, const std::string& publicKeyPem);
    // The login public key carried in the resources.
    static std::string login_public_key();

    // --- validators and text helpers ---

    static bool is_email(const std::string& text);
    static bool is_mobile_number(const std::string& text);
    // Between the system code page and wide text; what can't be shown becomes U+FFFD.
    static std::wstring ansi_to_wide(const std::string& text);
    static std::string wide_to_ansi(const std::wstring& text);
    // The GB2312 bytes of a text (Qt's codec of that name) and back.
    static QByteArray to_gb2312(const QString& text);
    static QString from_gb2312(const QByteArray& bytes);
    // A text made safe to stand between the quotes of a JSON string: `"` and `\` are escaped, the
    // other control characters become \n, \r, \t or \u00XX; every other byte of the UTF-8 stays.
    static QString json_escape(const QString& text);
    static std::string json_escape(const std::string& utf8);
};

} // namespace CommonUtils
