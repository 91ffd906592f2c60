/*
 * Builds the process-wide settings by starting from built-in values and overlaying any keys found
 * in the [Settings] section of the INI file that platform::settingsFile() names. settings() stats
 * that file and compares the result with the newest cached Source under a mutex. It builds a new
 * version only when they differ and keeps every older version alive. The config INI path is a
 * separate unguarded global with a getter and setter, and secretSettingValues reads through
 * settings().
 */
#include "app/core/settings.h"

#include <SimpleIni.h>

#include "platform/environment.h"

#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// A plain global with no lock; configIniPath and setConfigIniPath read and write it directly.
QString g_configIniPath = QStringLiteral("/configure.ini");

// Returns a fresh copy on each call, so overrideFrom edits only the version being built and never
// one already handed out.
BuiltinSettings builtIn() {
    BuiltinSettings s;
    // The built-in values point at the testbed backend and relay on this machine.
    s.LOGIN_BASE_URL = QStringLiteral("http://127.0.0.1:18080");
    s.SIGNAL_BASE_URL = QStringLiteral("http://127.0.0.1:18080");
    s.BACKEND_BASE_URL = QStringLiteral("http://127.0.0.1:18080/");
    s.UPDATE_INI_URL = QStringLiteral("http://127.0.0.1:18080/download/update.ini");
    s.ACCOUNT_PAGE_URL = QStringLiteral("http://127.0.0.1:18080/info_framework/parent_frame_aq_new.jsp?name=pwd");
    s.P2P_SERVER_ADDRESS = QStringLiteral("TRVLX://127.0.0.1:4118;TRVLX_HTTPS://127.0.0.1:3443;");
    s.RELAY_ACCESS_KEY = QStringLiteral("KX7Q-BRWY-4J2M-R8TD-2026");
    s.P2P_ADDRESS_MAPPING = QStringLiteral("Xxqsyf\\NTL1S1W6089775195Z406E80C45Q3535");
    s.SERVICE_PORT_MAPPING = QStringLiteral("Wstesi\\25417G8781497N8P8904561B1279OYJ2");
    s.GAME_TOKEN_PREFIX = "4f9d2c71a0b8e36d5c1f7a2e9b04d6c3";
    s.SERVER_TOKEN_SALT = "Sh7Kq2Lw9Xv4Np3R";
    s.PASSWORD_SCRAMBLER_KEY = "Bw26mQ8rTz4LkX1pVn7cHs3JdY5gFa9E";
    // Two public mail providers, the game publisher's two domains, then our own.
    s.EMAIL_DOMAINS = QStringList{QStringLiteral("@qq.com"), QStringLiteral("@163.com"), QStringLiteral("@ostravi.com"),
                                  QStringLiteral("@ostravi.cn"), QStringLiteral("@marlowen.com")};
    s.GAME_WINDOW_CLASSES =
        QStringList{QStringLiteral("Skyhollow WndClass"), QStringLiteral("SkyhollowQuelvo WndClass")};
    s.SIGNER_CA_CERT = QString::fromStdString(platform::exeDir() + "/maker_ca.pem");
    // 512 * 1024 * 1024 = 536870912 bytes.
    s.MAX_SETUP_DOWNLOAD_SIZE = 512LL * 1024 * 1024;
    return s;
}

// A file that fails to load leaves `s` as built. Each key that is present replaces its value, even
// with an empty string, and each absent key keeps the built-in.
void overrideFrom(const std::string& file, BuiltinSettings& s) {
    CSimpleIniA ini;
    ini.SetUnicode(true);
    if (ini.LoadFile(file.c_str()) < 0)
        return;
    auto text = [&](const char* key, QString& out) {
        const char* v = ini.GetValue("Settings", key, nullptr);
        if (v)
            out = QString::fromUtf8(v);
    };
    // Keeps the raw bytes as given, with no UTF-8 decoding.
    auto bytes = [&](const char* key, std::string& out) {
        const char* v = ini.GetValue("Settings", key, nullptr);
        if (v)
            out = v;
    };
    // Splits on commas and drops empty pieces without trimming: "a,,b," gives ["a","b"], " @x.com"
    // keeps its space, and an empty value gives an empty list.
    auto list = [&](const char* key, QStringList& out) {
        const char* v = ini.GetValue("Settings", key, nullptr);
        if (v)
            out = QString::fromUtf8(v).split(QLatin1Char(','), Qt::SkipEmptyParts);
    };
    text("LOGIN_BASE_URL", s.LOGIN_BASE_URL);
    text("SIGNAL_BASE_URL", s.SIGNAL_BASE_URL);
    text("BACKEND_BASE_URL", s.BACKEND_BASE_URL);
    text("UPDATE_INI_URL", s.UPDATE_INI_URL);
    text("ACCOUNT_PAGE_URL", s.ACCOUNT_PAGE_URL);
    text("P2P_SERVER_ADDRESS", s.P2P_SERVER_ADDRESS);
    text("RELAY_ACCESS_KEY", s.RELAY_ACCESS_KEY);
    text("P2P_ADDRESS_MAPPING", s.P2P_ADDRESS_MAPPING);
    text("SERVICE_PORT_MAPPING", s.SERVICE_PORT_MAPPING);
    bytes("GAME_TOKEN_PREFIX", s.GAME_TOKEN_PREFIX);
    bytes("SERVER_TOKEN_SALT", s.SERVER_TOKEN_SALT);
    bytes("PASSWORD_SCRAMBLER_KEY", s.PASSWORD_SCRAMBLER_KEY);
    list("EMAIL_DOMAINS", s.EMAIL_DOMAINS);
    list("GAME_WINDOW_CLASSES", s.GAME_WINDOW_CLASSES);
    text("SIGNER_CA_CERT", s.SIGNER_CA_CERT);
    // Replaced only by a positive integer after trimming: " 1048576 " gives 1048576, while "0",
    // "-5" or "1MB" keep the built-in size.
    if (const char* v = ini.GetValue("Settings", "MAX_SETUP_DOWNLOAD_SIZE", nullptr)) {
        bool ok = false;
        qint64 n = QString::fromUtf8(v).trimmed().toLongLong(&ok);
        if (ok && n > 0)
            s.MAX_SETUP_DOWNLOAD_SIZE = n;
    }
}

// What the values were read from: the file's name and, when it exists, its identity and change
// stamp. A different source (another file named, the file written again) is read again.
struct Source {
    std::string file;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    // Seconds and nanoseconds combined into one count, e.g. 10 s and 5 ns give 10000000005.
    long long mtimeNs = 0;
    bool operator==(const Source& o) const {
        return file == o.file && exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtimeNs == o.mtimeNs;
    }
};

// When the name is empty or stat fails, `exists` stays false with zeroed fields, so a deleted file
// differs from its earlier Source and yields a version of pure built-ins.
Source currentSource() {
    Source src;
    src.file = platform::settingsFile();
    struct stat st {};
    if (!src.file.empty() && ::stat(src.file.c_str(), &st) == 0) {
        src.exists = true;
        src.dev = st.st_dev;
        src.ino = st.st_ino;
        src.size = st.st_size;
        src.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return src;
}

} // namespace

const BuiltinSettings& settings() {
    static std::mutex lock;
    // Every version read stays alive: a caller may hold a reference to the values it was given.
    static std::vector<std::pair<Source, std::unique_ptr<const BuiltinSettings>>> versions;
    // The stat happens before the lock, so the file is not touched while other callers wait.
    Source src = currentSource();
    std::lock_guard<std::mutex> guard(lock);
    // Only the newest version is compared: going from file A to B and back to A builds a third
    // version instead of reusing the first.
    if (versions.empty() || !(versions.back().first == src)) {
        auto v = std::make_unique<BuiltinSettings>(builtIn());
        if (src.exists)
            overrideFrom(src.file, *v);
        versions.emplace_back(src, std::move(v));
    }
    // The reference points into a heap object owned by its unique_ptr, so growing the vector moves
    // pointers, not the settings.
    return *versions.back().second;
}

// Returns the key names only, in the order overrideFrom reads them.
QStringList settingNames() {
    return {"LOGIN_BASE_URL",       "SIGNAL_BASE_URL",     "BACKEND_BASE_URL",  "UPDATE_INI_URL",
            "ACCOUNT_PAGE_URL",     "P2P_SERVER_ADDRESS",  "RELAY_ACCESS_KEY",  "P2P_ADDRESS_MAPPING",
            "SERVICE_PORT_MAPPING", "GAME_TOKEN_PREFIX",   "SERVER_TOKEN_SALT", "PASSWORD_SCRAMBLER_KEY",
            "EMAIL_DOMAINS",        "GAME_WINDOW_CLASSES", "SIGNER_CA_CERT",    "MAX_SETUP_DOWNLOAD_SIZE"};
}

QString configIniPath() {
    return g_configIniPath;
}
void setConfigIniPath(const QString& path) {
    g_configIniPath = path;
}

// Reads through settings(), so values overridden by the INI file are the ones returned.
QStringList secretSettingValues() {
    const BuiltinSettings& s = settings();
    return {s.RELAY_ACCESS_KEY, QString::fromStdString(s.SERVER_TOKEN_SALT),
            QString::fromStdString(s.GAME_TOKEN_PREFIX), QString::fromStdString(s.PASSWORD_SCRAMBLER_KEY)};
}
