// CCrashReport and CWmiHelper over the platform's crash-report library and hardware descriptions.
#include "app/core/crashreport.h"

#include "app/core/qappmanager.h"
#include "platform/crash_report.h"
#include "platform/environment.h"
#include "platform/hardware.h"
#include "platform/registry.h"
#include "platform/shell_folders.h"

#include <QString>
#include <cstdio>
#include <cwchar>

namespace {

const wchar_t kAppName[] = L"Marlowen+远程桌面助手";
constexpr std::uint32_t kDeliverySetting = 3;
constexpr std::uint32_t kFlags = 0x411FFF;
constexpr std::uint32_t kReportSetting = 0;
constexpr int kScreenshotMode = 26;
constexpr int kScreenshotQuality = 10;

// Both converters pass through QString, so the narrow text here is UTF-8.
std::string utf8(const std::wstring& w) {
    return QString::fromStdWString(w).toStdString();
}
std::wstring wide(const std::string& s) {
    return QString::fromStdString(s).toStdWString();
}

} // namespace

CWmiHelper::CWmiHelper() : connected_(true) {}

std::wstring CWmiHelper::query(const std::wstring& className, const std::wstring& property) const {
    if (!connected_)
        return std::wstring();
    // Only the first object of the class is read; a missing object or property gives empty text
    // rather than an error.
    auto object = platform::hardware::firstObject(utf8(className));
    if (!object)
        return std::wstring();
    auto it = object->find(utf8(property));
    if (it == object->end())
        return std::wstring();
    const platform::hardware::Value& v = it->second;
    // Numbers are cast to the kind's width before printing, and a flag becomes one of two fixed
    // words; a kind not listed falls through to empty text.
    switch (v.kind) {
    case platform::hardware::Value::Kind::Text:
        return wide(v.text);
    case platform::hardware::Value::Kind::Int32:
        return std::to_wstring(static_cast<std::int32_t>(v.number));
    case platform::hardware::Value::Kind::UInt8:
        return std::to_wstring(static_cast<std::uint8_t>(v.number));
    case platform::hardware::Value::Kind::Bool:
        return v.flag ? L"是" : L"否";
    }
    return std::wstring();
}

CCrashReport& CCrashReport::instance() {
    // A function-local static is made on the first call, even when several threads call at once,
    // and destroyed at exit, when its destructor uninstalls the library.
    static CCrashReport report;
    return report;
}

CCrashReport::~CCrashReport() {
    if (installed_)
        platform::crash::uninstall();
}

bool CCrashReport::install(const std::wstring& baseAddress) {
    // The version is read once and goes both into the install record and into the ClientVersion
    // property, so the two always match.
    std::wstring version = getExeVersion();
    std::wstring address = uploadAddress(baseAddress, version, getOsName());
    std::wstring folder = getCrashDir();

    platform::crash::InstallRecord record;
    record.appName = utf8(kAppName);
    record.appVersion = utf8(version);
    record.uploadUrl = utf8(address);
    record.deliverySetting = kDeliverySetting;
    record.flags = kFlags;
    record.reportSetting = kReportSetting;
    record.reportFolder = utf8(folder);
    // A nonzero answer leaves installed_ at 0, so the destructor won't uninstall, and no
    // screenshot or property is added.
    if (platform::crash::install(record) != 0)
        return false;

    installed_ = 1;
    platform::crash::addScreenshot(kScreenshotMode, kScreenshotQuality);

    std::wstring sound = getSoundCardInfo();
    std::wstring video = getVideoCardInfo();
    std::wstring cpu = wide(platform::hardware::processorName());
    char memory[32];
    // Shifting the bytes right by 20 gives whole mebibytes: 8589934592 bytes becomes "8192M", and
    // 32 characters hold any int.
    std::snprintf(memory, sizeof(memory), "%dM", static_cast<int>(platform::hardware::totalPhysicalMemory() >> 20));

    platform::crash::addProperty("SoundCard", utf8(sound));
    platform::crash::addProperty("VideoCard", utf8(video));
    platform::crash::addProperty("CPU", utf8(cpu));
    platform::crash::addProperty("Memory", memory);
    platform::crash::addProperty("ClientVersion", utf8(version));
    return true;
}

std::wstring CCrashReport::getExeVersion() {
    return wide(Utils::QAppManager::getFileVersion(platform::exePath()));
}

std::wstring CCrashReport::getOsName() {
    return osNameFromVersion(platform::hardware::packedSystemVersion());
}

// The low byte is the major number and the next byte the minor: 0x0106 gives major 6, minor 1,
// hence "Win7". With the top bit set, only the names of the first branch can come out.
std::wstring CCrashReport::osNameFromVersion(std::uint32_t packed) {
    unsigned major = packed & 0xFF;
    unsigned minor = (packed >> 8) & 0xFF;
    if (packed & 0x80000000u) {
        if (major <= 3)
            return L"Windows 32";
        if (major == 4 && minor == 10)
            return L"Windows 98";
        if (major == 4 && minor == 90)
            return L"Windows ME";
        return L"Windows 95";
    }
    if (major == 4)
        return L"Windows NT";
    if (major == 5) {
        if (minor == 0)
            return L"Windows 2000";
        if (minor == 1)
            return L"Windows XP";
        if (minor == 2)
            return L"Windows 2003";
    }
    if (major == 6) {
        if (minor == 0)
            return L"Vista";
        if (minor == 1)
            return L"Win7";
        if (minor == 2)
            return L"Win8";
    }
    // Every pair not matched above, such as major 6 minor 3 or major 10, ends here.
    return L"Windows NT 3.0";
}

std::wstring CCrashReport::uploadAddress(const std::wstring& base, const std::wstring& version,
                                         const std::wstring& os) {
    // Exactly one slash between the base address and the servlet, whether or not the base ends in one.
    std::wstring b = base;
    // For example "srv//" becomes "srv", and the result starts "srv/c/crashServlet"; an empty base
    // gives a result starting at "/c/".
    while (!b.empty() && b.back() == L'/')
        b.pop_back();
    // Only version and osVersion carry values; the other query fields are left empty, and terminal
    // is always 1.
    return b + L"/c/crashServlet?&ip=&version=" + version + L"&detail=&title=&callStack=&osVersion=" + os +
           L"&browserVersion=&terminal=1";
}

std::wstring CCrashReport::getCrashDir() {
    std::string dir = platform::folders::path(platform::folders::Folder::ProgramData);
    // Each level is appended and made in turn, so every parent exists before its child is created.
    for (const char* level : {"Marlowen", "Client", "Qz", "CrashRpt"}) {
        dir += "/";
        dir += level;
        platform::makePath(dir);
    }
    return wide(dir);
}

std::wstring CCrashReport::getSoundCardInfo() {
    CWmiHelper wmi;
    // Both reads take the first sound device only; an empty result leaves its label followed by
    // nothing.
    std::wstring caption = wmi.query(L"Win32_SoundDevice", L"Caption");
    std::wstring status = wmi.query(L"Win32_SoundDevice", L"Status");
    return L"声卡名称 " + caption + L" 状态 " + status;
}

std::wstring CCrashReport::videoMemoryText(const std::wstring& adapterRam) {
    // Parsing stops at the first non-digit, and empty text gives 0, so an unknown size prints 0MB;
    // "268435456" gives 256MB because the division is integer.
    auto bytes = static_cast<std::int32_t>(std::wcstoll(adapterRam.c_str(), nullptr, 10));
    wchar_t buf[64];
    std::swprintf(buf, sizeof(buf) / sizeof(buf[0]), L" 显卡内存 %dMB", bytes / 1048576);
    return buf;
}

std::wstring CCrashReport::getVideoCardInfo() {
    CWmiHelper wmi;
    std::wstring caption = wmi.query(L"Win32_VideoController", L"Caption");
    std::wstring processor = wmi.query(L"Win32_VideoController", L"VideoProcessor");
    std::wstring ram = wmi.query(L"Win32_VideoController", L"AdapterRAM");
    std::string directX;
    // Any nonzero result empties the text, so no partial value is shown after the DirectX label.
    if (platform::registry::getString(platform::registry::Hive::LocalMachine, "SOFTWARE\\Microsoft\\DirectX", "Version",
                                      directX) != 0)
        directX.clear();
    return L"显卡名称 " + caption + L" 芯片类型 " + processor + videoMemoryText(ram) + L" DirectX版本 " + wide(directX);
}
