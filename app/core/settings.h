// The program's built-in settings. Each value is built in and may be overridden by the
// [Settings] section of the INI file that BRINDLEWAY_SETTINGS names (keys are the names below).
// Secrets among them (RELAY_ACCESS_KEY, SERVER_TOKEN_SALT, GAME_TOKEN_PREFIX, PASSWORD_SCRAMBLER_KEY)
// are never written to a log.
#pragma once

#include <QString>
#include <QStringList>
#include <string>

struct BuiltinSettings {
    QString LOGIN_BASE_URL;
    QString SIGNAL_BASE_URL;
    QString BACKEND_BASE_URL;
    QString UPDATE_INI_URL;
    QString ACCOUNT_PAGE_URL;
    QString P2P_SERVER_ADDRESS;
    QString RELAY_ACCESS_KEY;
    QString P2P_ADDRESS_MAPPING;
    QString SERVICE_PORT_MAPPING;
    std::string GAME_TOKEN_PREFIX;
    std::string SERVER_TOKEN_SALT;
    std::string PASSWORD_SCRAMBLER_KEY;
    QStringList EMAIL_DOMAINS;
    QStringList GAME_WINDOW_CLASSES;
    // PEM file of the maker's CA that signs the game and the setup programs.
    QString SIGNER_CA_CERT;
    // The largest setup program a download accepts, in bytes.
    qint64 MAX_SETUP_DOWNLOAD_SIZE = 0;
};

// The process-wide values, read on first use and read again only when the file named by
// BRINDLEWAY_SETTINGS changes (another name, or the file rewritten). A reference stays valid for
// the life of the process.
const BuiltinSettings& settings();

// The name of a setting -> its value, for the keys an override file may carry.
// Unknown keys in the file are ignored.
QStringList settingNames();

// CONFIG_INI_PATH: "/configure.ini" until the window program sets it at start-up.
QString configIniPath();
void setConfigIniPath(const QString& path);

// The secret values, so tests and log checks can look for them.
QStringList secretSettingValues();
