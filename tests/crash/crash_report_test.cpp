// The crash-report library, the hardware descriptions, CCrashReport's texts and its install,
// and a child that crashes on purpose and leaves a report folder behind.
#include "app/core/crashreport.h"
#include "platform/crash_report.h"
#include "platform/environment.h"
#include "platform/hardware.h"
#include "platform/registry.h"
#include "platform/shell_folders.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QString>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

// The process environment, which childEnvironment copies for the crashing child.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Converts a wide string to UTF-8 through QString so that the non-ASCII labels can be compared as
// std::string.
std::string utf8(const std::wstring& w) {
    return QString::fromStdWString(w).toStdString();
}

// Returns true only when stat succeeds and the path is a directory; a missing path gives false.
bool isDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns the names, not full paths, of the direct subfolders, skipping . and .. entries. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> subFolders(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && isDir(dir + "/" + n))
                out.push_back(n);
        }
        ::closedir(d);
    }
    return out;
}

// The crash folder lies under the scoped environment's platform folder; getCrashDir must report
// this same path.
std::string crashDir(const testsupport::ScopedEnvironment& env) {
    return env.platformDir() + "/folders/ProgramData/Marlowen/Client/Qz/CrashRpt";
}

// The handler currently set for a signal.
void* handlerOf(int sig) {
    // Passing a null new action only reads the current handler. SA_SIGINFO decides which member
    // holds it, so handlers of either kind can be compared as plain pointers.
    struct sigaction a {};
    ::sigaction(sig, nullptr, &a);
    return (a.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(a.sa_sigaction) : reinterpret_cast<void*>(a.sa_handler);
}

// Points the hardware reader at a fake /proc and /sys tree for one test.
class FakeSystem {
public:
    // The constructor points the hardware reader at the temp tree and the destructor clears the
    // root, so the fake lasts only for one scope. write creates the parent folders from the text
    // before the last slash.
    FakeSystem() { platform::hardware::setSystemRoot(dir_.path()); }
    ~FakeSystem() { platform::hardware::setSystemRoot(""); }
    void write(const std::string& path, const std::string& content) {
        std::string full = dir_.path() + path;
        platform::makePath(full.substr(0, full.rfind('/')));
        testsupport::writeFile(full, content);
    }

private:
    testsupport::TempDir dir_;
};

// Walks the library's life cycle. Calls before install return kErrorNotInstalled, and a record
// with a wrong size or a missing folder is refused without installing. A good install replaces the
// SIGSEGV handler and a second install is refused. Uninstall then restores all five handlers and
// empties the properties.
TEST(CrashLibrary, InstallChecksItsRecordAndRestoresHandlersOnUninstall) {
    testsupport::TempDir dir;
    platform::crash::InstallRecord record;
    record.reportFolder = dir.path();

    EXPECT_EQ(platform::crash::addProperty("A", "1"), platform::crash::kErrorNotInstalled);
    EXPECT_EQ(platform::crash::uninstall(), platform::crash::kErrorNotInstalled);

    platform::crash::InstallRecord badSize = record;
    // A size field larger than the record itself makes the record invalid.
    badSize.size = 100 + sizeof(record);
    EXPECT_EQ(platform::crash::install(badSize), platform::crash::kErrorBadRecord);
    platform::crash::InstallRecord noFolder = record;
    noFolder.reportFolder = dir.file("missing");
    EXPECT_EQ(platform::crash::install(noFolder), platform::crash::kErrorNoFolder);
    EXPECT_FALSE(platform::crash::isInstalled());

    void* before[] = {handlerOf(SIGSEGV), handlerOf(SIGABRT), handlerOf(SIGBUS), handlerOf(SIGFPE), handlerOf(SIGILL)};
    // Handlers are captured before installing, so the later comparison shows that uninstall put
    // back whatever was there, not just a default.
    ASSERT_EQ(platform::crash::install(record), 0);
    EXPECT_TRUE(platform::crash::isInstalled());
    EXPECT_EQ(platform::crash::install(record), platform::crash::kErrorAlreadyInstalled);
    EXPECT_NE(handlerOf(SIGSEGV), before[0]);

    EXPECT_EQ(platform::crash::addProperty("A", "1"), 0);
    EXPECT_EQ(platform::crash::addProperty("B", "2"), 0);
    // Adding an existing name replaces its value in place, so A keeps its first position with
    // value 3. An empty name is refused with kErrorBadRecord.
    EXPECT_EQ(platform::crash::addProperty("A", "3"), 0);
    EXPECT_EQ(platform::crash::addProperty("", "x"), platform::crash::kErrorBadRecord);
    using Props = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(platform::crash::properties(), (Props{{"A", "3"}, {"B", "2"}}));

    EXPECT_EQ(platform::crash::uninstall(), 0);
    EXPECT_FALSE(platform::crash::isInstalled());
    EXPECT_TRUE(platform::crash::properties().empty());
    void* after[] = {handlerOf(SIGSEGV), handlerOf(SIGABRT), handlerOf(SIGBUS), handlerOf(SIGFPE), handlerOf(SIGILL)};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(after[i], before[i]) << i;
}

struct OsCase {
    std::uint32_t packed;
    const wchar_t* name;
};

// osNameFromVersion turns each packed value into a name. Several different values, including
// 0x305, 0x306 and 0xA, all give the same Windows NT 3.0 text.
TEST(CrashReportTexts, OsNameFromPackedVersion) {
    const OsCase cases[] = {
        {0x80000003u, L"Windows 32"},     {0x80000004u, L"Windows 95"},     {0x80000A04u, L"Windows 98"},
        {0x80005A04u, L"Windows ME"},     {0x80005A05u, L"Windows 95"},     {0x00000004u, L"Windows NT"},
        {0x00000005u, L"Windows 2000"},   {0x00000105u, L"Windows XP"},     {0x00000205u, L"Windows 2003"},
        {0x00000305u, L"Windows NT 3.0"}, {0x17700006u, L"Vista"},          {0x1DB10106u, L"Win7"},
        {0x23F00206u, L"Win8"},           {0x00000306u, L"Windows NT 3.0"}, {0x0000000Au, L"Windows NT 3.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8(CCrashReport::osNameFromVersion(c.packed)), utf8(c.name)) << std::hex << c.packed;
    // Newer systems see the version an undeclared program is given.
    EXPECT_EQ(utf8(CCrashReport::getOsName()), "Win8");
}

// uploadAddress trims every trailing slash from the base and adds exactly one before
// c/crashServlet. It then fills version and osVersion into an otherwise fixed query, so api//
// becomes api/ followed by the tail.
TEST(CrashReportTexts, UploadAddressHasOneSlashBeforeTheServlet) {
    const std::string tail = "c/crashServlet?&ip=&version=2.0.1.11&detail=&title=&callStack=&osVersion=Win8"
                             "&browserVersion=&terminal=1";
    const std::pair<const wchar_t*, std::string> cases[] = {
        {L"http://127.0.0.1:18080/", "http://127.0.0.1:18080/" + tail},
        {L"http://127.0.0.1:18080", "http://127.0.0.1:18080/" + tail},
        {L"https://backend.example/", "https://backend.example/" + tail},
        {L"http://backend.example/api//", "http://backend.example/api/" + tail},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8(CCrashReport::uploadAddress(c.first, L"2.0.1.11", L"Win8")), c.second) << utf8(c.first);
    // The OS name goes in unescaped.
    EXPECT_EQ(utf8(CCrashReport::uploadAddress(L"http://h/", L"", L"Windows NT 3.0")),
              "http://h/c/crashServlet?&ip=&version=&detail=&title=&callStack=&osVersion=Windows NT 3.0"
              "&browserVersion=&terminal=1");
}

// videoMemoryText reads the text as a signed 32-bit number and divides by 1048576, truncating
// toward zero. So 1073741824 gives 1024, 1048575 gives 0, -1048576 gives -1, -1 gives 0, and an
// empty text counts as 0.
TEST(CrashReportTexts, VideoMemoryFromTheSignedAdapterRam) {
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"", " 显卡内存 0MB"},          {L"1073741824", " 显卡内存 1024MB"},
        {L"1048575", " 显卡内存 0MB"},   {L"-2147483648", " 显卡内存 -2048MB"},
        {L"-1048576", " 显卡内存 -1MB"}, {L"-1", " 显卡内存 0MB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8(CCrashReport::videoMemoryText(c.first)), c.second) << utf8(c.first);
}

// Builds a fake /proc and /sys. The sound name is the text after the dash on the first card line,
// and the CPU is the first model name line. Memory is MemTotal in kB times 1024. The video text
// uses card0's DRIVER, PCI_ID and VRAM total, not card1's.
TEST(CrashReportHardware, DescriptionsFromProcAndSys) {
    testsupport::ScopedEnvironment env;
    FakeSystem sys;
    sys.write("/proc/asound/cards", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
                                    "                      HDA Intel PCH at 0xf7f10000 irq 130\n");
    sys.write("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7 CPU\n"
                               "processor\t: 1\nmodel name\t: other\n");
    sys.write("/proc/meminfo", "MemTotal:        2048000 kB\nMemFree:          100 kB\n");
    sys.write("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    sys.write("/sys/class/drm/card1/device/uevent", "DRIVER=amdgpu\nPCI_ID=1002:73BF\n");
    sys.write("/sys/class/drm/card0/device/uevent", "DRIVER=i915\nPCI_ID=8086:3E92\n");
    sys.write("/sys/class/drm/card0/device/mem_info_vram_total", "2147483648\n");
    platform::registry::setString(platform::registry::Hive::LocalMachine, "SOFTWARE\\Microsoft\\DirectX", "Version",
                                  "4.09.00.0904");

    EXPECT_EQ(utf8(CCrashReport::getSoundCardInfo()), "声卡名称 HDA Intel PCH 状态 OK");
    // 2147483648 bytes does not fit a signed 32-bit value and comes out as -2048MB, the same
    // result videoMemoryText gives for -2147483648.
    EXPECT_EQ(utf8(CCrashReport::getVideoCardInfo()),
              "显卡名称 i915 (8086:3E92) 芯片类型 i915 显卡内存 -2048MB DirectX版本 4.09.00.0904");
    EXPECT_EQ(platform::hardware::processorName(), "Intel(R) Core(TM) i7 CPU");
    EXPECT_EQ(platform::hardware::totalPhysicalMemory(), 2048000ull * 1024);

    // 4 GiB wraps to zero.
    sys.write("/sys/class/drm/card0/device/mem_info_vram_total", "4294967296\n");
    EXPECT_EQ(utf8(CCrashReport::getVideoCardInfo()),
              "显卡名称 i915 (8086:3E92) 芯片类型 i915 显卡内存 0MB DirectX版本 4.09.00.0904");
}

// With an empty fake root, every reader returns empty or zero, and the texts keep their labels
// with blanks where the values go. Video memory still reads 0MB.
TEST(CrashReportHardware, MissingDevicesLeaveOnlyTheLabels) {
    testsupport::ScopedEnvironment env;
    FakeSystem sys;
    EXPECT_EQ(utf8(CCrashReport::getSoundCardInfo()), "声卡名称  状态 ");
    EXPECT_EQ(utf8(CCrashReport::getVideoCardInfo()), "显卡名称  芯片类型  显卡内存 0MB DirectX版本 ");
    EXPECT_EQ(platform::hardware::processorName(), "");
    EXPECT_EQ(platform::hardware::totalPhysicalMemory(), 0u);
    EXPECT_FALSE(platform::hardware::firstObject("Win32_Fan").has_value());
}

// Installing creates the crash folder and registers five properties in a fixed order. Memory is
// MemTotal in MB: 16384000 kB / 1024 = 16000. Leaving the block destroys the installed
// CCrashReport, which uninstalls the library.
TEST(CrashReportInstall, InstallsWithPropertiesAndUninstallsWhenDestroyed) {
    testsupport::ScopedEnvironment env;
    FakeSystem sys;
    sys.write("/proc/cpuinfo", "model name\t: Test CPU 3000\n");
    sys.write("/proc/meminfo", "MemTotal:       16384000 kB\n");
    {
        CCrashReport report;
        ASSERT_TRUE(report.install(L"http://127.0.0.1:18080/"));
        EXPECT_TRUE(report.installed());
        EXPECT_TRUE(isDir(crashDir(env)));
        EXPECT_EQ(utf8(CCrashReport::getCrashDir()), crashDir(env));

        const std::string version = utf8(CCrashReport::getExeVersion());
        EXPECT_EQ(version, BRINDLEWAY_VERSION);
        using Props = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(platform::crash::properties(), (Props{{"SoundCard", "声卡名称  状态 "},
                                                        {"VideoCard", "显卡名称  芯片类型  显卡内存 0MB DirectX版本 "},
                                                        {"CPU", "Test CPU 3000"},
                                                        {"Memory", "16000M"},
                                                        {"ClientVersion", version}}));
        // Once per process: a second library install is refused.
        CCrashReport second;
        EXPECT_FALSE(second.install(L"http://127.0.0.1:18080/"));
        EXPECT_FALSE(second.installed());
    }
    EXPECT_FALSE(platform::crash::isInstalled());
}

// When another install already holds the library, CCrashReport::install fails but has already
// created its crash folder. Its destructor must not uninstall the other owner.
TEST(CrashReportInstall, FailedInstallStillLeavesTheCrashFolder) {
    testsupport::ScopedEnvironment env;
    testsupport::TempDir other;
    platform::crash::InstallRecord record;
    record.reportFolder = other.path();
    ASSERT_EQ(platform::crash::install(record), 0);
    {
        CCrashReport report;
        EXPECT_FALSE(report.install(L"http://127.0.0.1:18080/"));
        EXPECT_FALSE(report.installed());
        EXPECT_TRUE(isDir(crashDir(env)));
    }
    // The failed wrapper's destructor left the other install alone.
    EXPECT_TRUE(platform::crash::isInstalled());
    // Removes the install made above so later tests start with nothing installed.
    EXPECT_EQ(platform::crash::uninstall(), 0);
}

// The child's environment: ours, plus no sanitizer handler for the signals, so the signal really
// ends the child in the sanitizer build as well.
std::vector<std::string> childEnvironment() {
    // Skips any existing ASAN_OPTIONS, so the one appended below is the only one the child sees.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            env.emplace_back(*e);
    env.emplace_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
    return env;
}

// One crash mode: name is the child's first argument, and signal is the one expected to end it.
struct CrashCase {
    const char* name;
    int signal;
};

// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.name;
}

class CrashChild : public testing::TestWithParam<CrashCase> {};

// Runs the crash child with a backend URL in its settings and expects the wait code to be 128 plus
// the signal. Exactly one report folder must exist, with an underscore and the child's pid in its
// name. report.txt must carry the signal, version, upload address built from that URL, and fixed
// settings.
TEST_P(CrashChild, LeavesAReportFolderAndEndsByTheSignal) {
    testsupport::ScopedEnvironment env;
    env.writeSettings({{"BACKEND_BASE_URL", "http://127.0.0.1:18999/"}});
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.start(testsupport::binPath("CrashChild.exe"), {GetParam().name}, childEnvironment(),
                            env.root() + "/child.log"));
    int code = 0;
    ASSERT_TRUE(child.wait(60s, &code));
    EXPECT_EQ(code, 128 + GetParam().signal);

    auto reports = subFolders(crashDir(env));
    ASSERT_EQ(reports.size(), 1u);
    const std::string folder = crashDir(env) + "/" + reports[0];
    EXPECT_NE(reports[0].find("_" + std::to_string(child.pid())), std::string::npos) << reports[0];

    const std::string report = testsupport::readFile(folder + "/report.txt");
    EXPECT_NE(report.find("Signal=" + std::to_string(GetParam().signal) + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("AppName=Marlowen+远程桌面助手\n"), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("AppVersion=") + BRINDLEWAY_VERSION + "\n"), std::string::npos);
    EXPECT_NE(report.find(std::string("UploadUrl=http://127.0.0.1:18999/c/crashServlet?&ip=&version=") +
                          BRINDLEWAY_VERSION +
                          "&detail=&title=&callStack=&osVersion=Win8&browserVersion=&terminal=1\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("DeliverySetting=3\nFlags=0x411FFF\nReportSetting=0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Screenshot=not available (requested 26, 10)\n"), std::string::npos) << report;
    // Every property, in order.
    size_t at = report.find("[Properties]\n");
    ASSERT_NE(at, std::string::npos);
    for (const char* name : {"SoundCard=声卡名称 ", "VideoCard=显卡名称 ", "CPU=", "Memory=", "ClientVersion="}) {
        size_t next = report.find(std::string("\n") + name, at);
        ASSERT_NE(next, std::string::npos) << name << "\n" << report;
        at = next + 1;
    }
    EXPECT_NE(report.find(std::string("\nClientVersion=") + BRINDLEWAY_VERSION + "\n"), std::string::npos);

    // The backtrace must at least name the child program.
    const std::string backtrace = testsupport::readFile(folder + "/backtrace.txt");
    EXPECT_NE(backtrace.find("CrashChild.exe"), std::string::npos) << backtrace;
}

// stack and threadstack overflow the stack and still end by SIGSEGV. The name generator gives each
// instance its mode name.
INSTANTIATE_TEST_SUITE_P(Signals, CrashChild,
                         testing::Values(CrashCase{"segv", SIGSEGV}, CrashCase{"stack", SIGSEGV},
                                         CrashCase{"threadstack", SIGSEGV}, CrashCase{"abrt", SIGABRT},
                                         CrashCase{"bus", SIGBUS}, CrashCase{"fpe", SIGFPE}, CrashCase{"ill", SIGILL}),
                         [](const testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

// With the reporter uninstalled before the abort, the child still dies by SIGABRT. The crash
// folder, created at install, stays empty.
TEST(CrashChildUninstalled, WritesNoReportAfterUninstall) {
    testsupport::ScopedEnvironment env;
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.start(testsupport::binPath("CrashChild.exe"), {"abrt", "uninstall"}, childEnvironment(),
                            env.root() + "/child.log"));
    int code = 0;
    ASSERT_TRUE(child.wait(60s, &code));
    EXPECT_EQ(code, 128 + SIGABRT);
    EXPECT_TRUE(isDir(crashDir(env)));
    EXPECT_TRUE(subFolders(crashDir(env)).empty());
}

} // namespace
