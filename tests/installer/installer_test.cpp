// The setup program: a whole installation through its dialog, the engine's unpacking and
// uninstalling, the running check, and the command line.
#include "installer/dialogs.h"
#include "installer/install.h"
#include "installer/install_paths.h"
#include "installer/installer_app.h"
#include "installer/installer_texts.h"
#include "installer/misc.h"
#include "platform/environment.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "tests/support/foreign_user.h"
#include "tests/support/icon_check.h"
#include "tests/support/test_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using platform::registry::Hive;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

void ensureApplication() {
    static int argc = 1;
    static char name[] = "installer_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Runs the GUI thread's events until `cond` holds.
bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Processes whose program file is `exe`.
std::vector<pid_t> processesOf(const std::string& exe) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* e = ::readdir(proc)) {
        std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        char buf[4096];
        ssize_t n = ::readlink(("/proc/" + name + "/exe").c_str(), buf, sizeof(buf) - 1);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == exe)
            pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    ::closedir(proc);
    return pids;
}

class RecordingSink : public IInstallProgress {
public:
    void OnProgress(int percent, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports.emplace_back(percent, text ? text : "");
    }
    std::vector<int> percents() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> out;
        for (auto& r : reports)
            out.push_back(r.first);
        return out;
    }
    std::vector<std::pair<int, std::string>> reports;

private:
    std::mutex mutex_;
};

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        CInstallPaths::ResetForTesting();
    }
    void TearDown() override {
        CInstallPaths::ResetForTesting();
        setMessageBoxHandler(nullptr);
        // InitInstance's reporter would show a box nobody answers in a later case's child.
        platform::setRootRefusalReporter(nullptr);
    }
    std::string folder(const std::string& shell) const { return env.platformDir() + "/folders/" + shell; }
    std::string installDir() const { return folder("AppData") + "/Marlowen/Brindleway"; }
    std::string commonDir() const { return folder("ProgramData") + "/Marlowen/Brindleway"; }
    std::string desktopLink() const { return folder("Desktop") + "/Skyhollow远程助手.desktop"; }
    std::string startMenuLink() const {
        return folder("StartMenu") + "/Programs/Marlowen/Glimmerhall/Skyhollow远程助手.desktop";
    }
    std::string uninstallValue(const std::string& name) const {
        std::string v;
        platform::registry::getString(Hive::CurrentUser, installer::kUninstallKey, name, v);
        return v;
    }
    // Packs `files` (relative name -> content) and `folders` into a 7z archive; returns its path.
    std::string makeArchive(const std::vector<std::string>& folders,
                            const std::vector<std::pair<std::string, std::string>>& files) {
        std::string stage = env.root() + "/stage";
        platform::makePath(stage);
        std::string archive = env.root() + "/test" + std::to_string(++archives_) + ".7z";
        std::vector<std::string> args{"a", "-bd", "-bso0", "-t7z", archive};
        for (const auto& f : folders) {
            platform::makePath(stage + "/" + f);
            args.push_back(f);
        }
        for (const auto& [name, content] : files) {
            auto slash = name.find_last_of('/');
            if (slash != std::string::npos)
                platform::makePath(stage + "/" + name.substr(0, slash));
            writeFile(stage + "/" + name, content);
            args.push_back(name);
        }
        testsupport::ChildProcess zip;
        char* here = ::get_current_dir_name();
        std::string cwd = here ? here : "/";
        std::free(here);
        EXPECT_EQ(::chdir(stage.c_str()), 0);
        EXPECT_TRUE(zip.start(SEVENZIP_EXECUTABLE, args));
        EXPECT_EQ(::chdir(cwd.c_str()), 0);
        int rc = -1;
        EXPECT_TRUE(zip.wait(30s, &rc));
        EXPECT_EQ(rc, 0);
        return archive;
    }

    testsupport::ScopedEnvironment env{0.01};
    int archives_ = 0;
};

TEST_F(InstallerTest, DialogInstallsStartsTheProgramAndLeavesEverythingInPlace) {
    CInstallerDlg dlg;
    CInstall engine(&dlg);
    dlg.SetEngine(&engine);
    engine.PrepareInstallDir();
    dlg.show();
    EXPECT_TRUE(dlg.windowTitle().startsWith(QString::fromUtf8("Skyhollow远程助手V2.0.1.11--安装")));
    EXPECT_TRUE(dlg.richEdit()->toPlainText().contains(QString::fromUtf8("用户协议")));

    // First press shows the install page, the second starts the installation.
    dlg.acceptButton()->click();
    EXPECT_EQ(dlg.acceptButton()->text(), QString::fromUtf8("安装"));
    EXPECT_EQ(dlg.quitButton()->text(), QString::fromUtf8("取消"));
    EXPECT_FALSE(dlg.progressBar()->isHidden());
    dlg.acceptButton()->click();
    EXPECT_FALSE(dlg.acceptButton()->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !dlg.finishButton()->isHidden() && !dlg.workerRunning(); }));
    EXPECT_EQ(dlg.progressBar()->value(), 100);
    EXPECT_TRUE(dlg.startCheck()->isChecked());
    EXPECT_TRUE(dlg.acceptButton()->isHidden());

    for (const char* f : {"Brindleway.exe", "Brindleway.ico", "kpsdk.dll", "maker_ca.pem"})
        EXPECT_TRUE(exists(installDir() + "/" + f)) << f;
    // The payload carries this build's CA certificate, the one beside the build's programs, and no key.
    EXPECT_EQ(readFile(installDir() + "/maker_ca.pem"), readFile(testsupport::binPath("maker_ca.pem")));
    for (const auto& entry : std::filesystem::directory_iterator(installDir()))
        EXPECT_EQ(readFile(entry.path().string()).find("PRIVATE KEY"), std::string::npos) << entry.path();
    // The runtime package ran quietly from the temporary folder and left the installation folder.
    EXPECT_FALSE(exists(installDir() + "/vcredist_x86.exe"));
    EXPECT_EQ(readFile(env.appDir() + "/vcredist_ran.txt"), "/q\n");
    EXPECT_TRUE(exists(commonDir() + "/Brindleway_Setup.exe"));

    EXPECT_EQ(uninstallValue("DisplayIcon"), installDir() + "/Brindleway.exe");
    EXPECT_EQ(uninstallValue("DisplayName"), "Skyhollow远程助手");
    EXPECT_EQ(uninstallValue("DisplayVersion"), "2.0.1.11");
    EXPECT_EQ(uninstallValue("Publisher"), "Marlowen");
    EXPECT_EQ(uninstallValue("UninstallString"), "\"" + commonDir() + "/Brindleway_Setup.exe\" uninst");
    EXPECT_EQ(
        platform::registry::valueNames(Hive::CurrentUser, installer::kUninstallKey),
        (std::vector<std::string>{"DisplayIcon", "DisplayName", "DisplayVersion", "Publisher", "UninstallString"}));

    std::string target = "Exec=\"" + installDir() + "/Brindleway.exe\"";
    EXPECT_NE(readFile(desktopLink()).find(target), std::string::npos);
    EXPECT_NE(readFile(desktopLink()).find("Icon=" + installDir() + "/Brindleway.ico"), std::string::npos);
    testsupport::expectProductIcon(QIcon(QString::fromStdString(installDir() + "/Brindleway.ico")), "shortcut icon");
    EXPECT_NE(readFile(startMenuLink()).find(target), std::string::npos);
    EXPECT_NE(readFile(startMenuLink()).find("Path=" + installDir()), std::string::npos);

    EXPECT_TRUE(dlg.richEdit()->toPlainText().contains(QString::fromUtf8("安装完成")));

    dlg.finishButton()->click();
    EXPECT_FALSE(dlg.isVisible());
    std::string program = installDir() + "/Brindleway.exe";
    std::vector<pid_t> started;
    EXPECT_TRUE(testsupport::waitFor([&] { return !(started = processesOf(program)).empty(); }, 20s));
    for (pid_t pid : started)
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(testsupport::waitFor([&] { return processesOf(program).empty(); }, 20s));
}

TEST_F(InstallerTest, DialogsOfferTheAboutBoxAndMoveByTheirBody) {
    CInstallerDlg install;
    CUnInstallerDlg uninstall;
    for (QDialog* dlg : {static_cast<QDialog*>(&install), static_cast<QDialog*>(&uninstall)}) {
        QMenu* menu = dlg == &install ? install.systemMenu() : uninstall.systemMenu();
        ASSERT_NE(menu, nullptr);
        QAction* about = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == "&About Installer...")
                about = a;
        ASSERT_NE(about, nullptr);
        about->trigger();
        auto* box = dlg->findChild<CAboutDlg*>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "About Installer");
        EXPECT_TRUE(box->isVisible());
        EXPECT_TRUE(box->isModal());
        std::vector<QString> texts;
        for (QLabel* l : box->findChildren<QLabel*>())
            texts.push_back(l->text());
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Installer, Version 1.0"), texts.end());
        box->accept();
    }

    // A press on a free spot of the body and a move drag the window along.
    install.show();
    install.move(100, 100);
    ASSERT_TRUE(pumpUntil([&] { return install.pos() == QPoint(100, 100); }, 5s));
    QPoint local(5, install.height() - 5);
    ASSERT_EQ(install.childAt(local), nullptr) << "a free spot";
    QPoint global = install.mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&install, &press);
    QMouseEvent move(QEvent::MouseMove, local + QPoint(40, 30), global + QPoint(40, 30), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&install, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, local + QPoint(40, 30), global + QPoint(40, 30), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&install, &release);
    EXPECT_TRUE(pumpUntil([&] { return install.pos() == QPoint(140, 130); }, 5s))
        << install.pos().x() << "," << install.pos().y();
    install.hide();
}

TEST_F(InstallerTest, AgreementAndNotesAreRichText) {
    CInstallerDlg dlg;
    // The title line of the agreement is bold.
    QTextCursor cursor(dlg.richEdit()->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextCharacter);
    EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold);
    EXPECT_TRUE(dlg.richEdit()->toPlainText().contains(QString::fromUtf8("用户协议")));
    EXPECT_FALSE(dlg.richEdit()->toPlainText().contains("<p")) << "markup is not shown as text";
}

TEST_F(InstallerTest, FinishWithTheBoxClearedStartsNothing) {
    RecordingSink sink;
    CInstallerDlg dlg;
    CInstall engine(&dlg);
    dlg.SetEngine(&engine);
    engine.PrepareInstallDir();
    dlg.show();
    dlg.acceptButton()->click();
    dlg.acceptButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !dlg.finishButton()->isHidden() && !dlg.workerRunning(); }));
    dlg.startCheck()->setChecked(false);
    dlg.finishButton()->click();
    EXPECT_FALSE(dlg.isVisible());
    QApplication::processEvents();
    EXPECT_TRUE(processesOf(installDir() + "/Brindleway.exe").empty());
}

TEST_F(InstallerTest, RejectEndsWithoutInstalling) {
    CInstallerDlg dlg;
    CInstall engine(&dlg);
    dlg.SetEngine(&engine);
    dlg.show();
    dlg.quitButton()->click();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_FALSE(exists(installDir()));
    EXPECT_FALSE(platform::registry::keyExists(Hive::CurrentUser, installer::kUninstallKey));
}

TEST_F(InstallerTest, ExtractionCreatesNestedFoldersAndReportsFilesOnly) {
    RecordingSink sink;
    CInstall engine(&sink);
    engine.PrepareInstallDir();
    // A nested name without folder entries of its own.
    std::string nested = makeArchive({}, {{"plugins/deep/a.dll", "A"}});
    ASSERT_EQ(engine.Extract7z(nested, installDir()), 0);
    EXPECT_EQ(readFile(installDir() + "/plugins/deep/a.dll"), "A");
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0], (std::pair<int, std::string>{0, "正在提取a.dll\n"}));

    // Two folders and two files: each entry advances the value by 100 of 7 parts, folders included,
    // and only files report.
    sink.reports.clear();
    std::string flat = makeArchive({"f1", "f2"}, {{"b.txt", "BB"}, {"c.txt", "CC"}});
    ASSERT_EQ(engine.Extract7z(flat, installDir()), 0);
    EXPECT_EQ(readFile(installDir() + "/b.txt"), "BB");
    EXPECT_TRUE(exists(installDir() + "/f1") && exists(installDir() + "/f2"));
    ASSERT_EQ(sink.reports.size(), 2u);
    const std::vector<int> possible{0, 14, 28, 42};
    for (const auto& [percent, text] : sink.reports)
        EXPECT_NE(std::find(possible.begin(), possible.end(), percent), possible.end()) << percent;
    EXPECT_LT(sink.reports[0].first, sink.reports[1].first);
    EXPECT_NE(engine.Extract7z(env.root() + "/missing.7z", installDir()), 0);
}

// One entry of a crafted archive: a file with content, or a link to `link`.
struct CraftedEntry {
    std::string name;
    std::string content;
    std::string link;
    mode_t mode = 0644;
};

// Writes a 7z archive with names as given, which the 7z tool would never store.
std::string craftArchive(const std::string& path, const std::vector<CraftedEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_7zip(a);
    EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const CraftedEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (e.link.empty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, e.mode);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, e.link.c_str());
        }
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
        if (e.link.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return readFile(path);
}

TEST_F(InstallerTest, PayloadEntriesOutsideTheInstallationFolderAreRefused) {
    RecordingSink sink;
    CInstall engine(&sink);
    engine.PrepareInstallDir();
    const std::string outside = env.root() + "/outside";
    platform::makePath(outside);
    std::string payload = craftArchive(env.root() + "/crafted.7z", {{"../../../../escape.txt", "up", ""},
                                                                    {outside + "/absolute.txt", "abs", ""},
                                                                    {"link", "", outside},
                                                                    {"link/through.txt", "via link", ""},
                                                                    {"inner/../../sneaky.txt", "dotdot", ""},
                                                                    {"good/file.txt", "kept", ""}});
    engine.SetPayload(payload);
    EXPECT_TRUE(engine.ExtractPayload());

    EXPECT_EQ(readFile(installDir() + "/good/file.txt"), "kept");
    EXPECT_FALSE(exists(env.platformDir() + "/folders/escape.txt"));
    EXPECT_FALSE(exists(folder("AppData") + "/sneaky.txt"));
    EXPECT_FALSE(exists(outside + "/absolute.txt"));
    EXPECT_FALSE(exists(outside + "/through.txt"));
    // No link is made; a later name below it lands in a plain folder of the installation folder.
    struct stat st {};
    EXPECT_FALSE(::lstat((installDir() + "/link").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(installDir() + "/link/through.txt"), "via link");
    // Nothing anywhere below the test's folder but outside the installation folder came out of it.
    for (const char* name : {"escape.txt", "sneaky.txt", "absolute.txt", "through.txt"}) {
        testsupport::ChildProcess find;
        ASSERT_TRUE(find.start("/usr/bin/find",
                               {env.root(), "-path", installDir(), "-prune", "-o", "-name", name, "-print", "-quit"},
                               {}, env.root() + "/find.out"));
        ASSERT_TRUE(find.wait(30s));
        EXPECT_EQ(readFile(env.root() + "/find.out"), "") << name;
    }
    // Only the files that were written report.
    ASSERT_EQ(sink.reports.size(), 2u);
    EXPECT_EQ(sink.reports[0].second, "正在提取through.txt\n");
    EXPECT_EQ(sink.reports[1].second, "正在提取file.txt\n");
}

// A crafted archive of zero-filled entries of the given sizes, deflated: a few megabytes that
// unpack to gigabytes. Written a piece at a time, so the test itself never holds an entry whole.
void craftZeroArchive(const std::string& path, const std::vector<std::pair<std::string, int64_t>>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_7zip(a);
    archive_write_set_format_option(a, "7zip", "compression", "deflate");
    archive_write_set_format_option(a, "7zip", "compression-level", "1");
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    const std::string zeros(1 << 20, '\0');
    for (const auto& [name, size] : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, size);
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << name << ": " << archive_error_string(a);
        for (int64_t done = 0; done < size;) {
            size_t piece = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(zeros.size())));
            archive_write_data(a, zeros.data(), piece);
            done += static_cast<int64_t>(piece);
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// A value in kB from /proc/self/status.
long statusKb(const char* field) {
    std::string status = readFile("/proc/self/status");
    auto pos = status.find(std::string(field) + ":");
    return pos == std::string::npos ? -1 : std::atol(status.c_str() + pos + std::strlen(field) + 1);
}

TEST_F(InstallerTest, HugeEntriesAreStreamedOrPassedOverInBoundedMemory) {
    CInstall engine(nullptr);
    engine.PrepareInstallDir();
    const std::string archivePath = env.root() + "/huge.7z";
    const int64_t refusedSize = int64_t(768) << 20;
    const int64_t keptSize = int64_t(160) << 20;
    craftZeroArchive(archivePath, {{"../../refused.bin", refusedSize}, {"kept.bin", keptSize}, {"after.txt", 1}});

    // The extraction runs in a child of its own, whose peak memory is measured from the start of it.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // Resets the peak to what the child holds now.
        int clear = ::open("/proc/self/clear_refs", O_WRONLY);
        long growth = -1;
        if (clear >= 0 && ::write(clear, "5", 1) == 1) {
            long before = statusKb("VmRSS");
            int rc = engine.Extract7z(archivePath, installDir());
            growth = rc == 0 ? statusKb("VmHWM") - before : -2;
        }
        ssize_t ignored = ::write(report[1], &growth, sizeof(growth));
        (void)ignored;
        ::_exit(0);
    }
    ::close(report[1]);
    long growthKb = -3;
    ssize_t got = ::read(report[0], &growthKb, sizeof(growthKb));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(growthKb)));
    ASSERT_GE(growthKb, 0) << "extraction failed";
    RecordProperty("peak_growth_kb", static_cast<int>(growthKb));
    // Generous against the few megabytes the reader needs, and far below either entry's size.
    EXPECT_LT(growthKb, 96 * 1024) << "peak grew by " << growthKb << " kB";

    struct stat st {};
    ASSERT_EQ(::stat((installDir() + "/kept.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, keptSize);
    EXPECT_EQ(readFile(installDir() + "/after.txt"), std::string(1, '\0'));
    EXPECT_FALSE(exists(folder("AppData") + "/refused.bin"));
}

// desktop-file-validate's verdict: its output, empty for a valid entry.
std::string validateDesktopEntry(const std::string& path, const std::string& scratch) {
    testsupport::ChildProcess validate;
    if (!validate.start("/usr/bin/desktop-file-validate", {path}, {}, scratch))
        return "could not start desktop-file-validate";
    int rc = -1;
    if (!validate.wait(30s, &rc))
        return "desktop-file-validate did not end";
    std::string out = readFile(scratch);
    return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

TEST_F(InstallerTest, ShortcutsOfAnUnusualInstallPathAreValidEntries) {
    // Blanks, a percent sign and the characters that stay special inside quotes.
    const std::string root = env.root() + "/my plat 100% $HOME `x` \"q\" back\\slash";
    ASSERT_EQ(::setenv("BRINDLEWAY_PLATFORM_DIR", root.c_str(), 1), 0);
    CInstallPaths::ResetForTesting();
    RecordingSink sink;
    CInstall engine(&sink);
    engine.PrepareInstallDir();
    const std::string install = engine.InstallFolder();
    ASSERT_EQ(install, root + "/folders/AppData/Marlowen/Brindleway");
    // The engine keeps a view of the payload: the bytes live in the test.
    const std::string payload =
        craftArchive(env.root() + "/product.7z", {{"Brindleway.exe", "#!/bin/sh\n", "", 0755},
                                                  {"Brindleway.ico", readFile(BRINDLEWAY_ICON_FILE), "", 0644},
                                                  {"vcredist_x86.exe", "#!/bin/sh\nexit 0\n", "", 0755}});
    engine.SetPayload(payload);
    engine.Install();

    const std::string desktop = root + "/folders/Desktop/Skyhollow远程助手.desktop";
    const std::string startMenu = root + "/folders/StartMenu/Programs/Marlowen/Glimmerhall/Skyhollow远程助手.desktop";
    // The program path quoted, with \" \` \$ \\ escaped inside the quotes, % doubled, and every
    // backslash then escaped once more as in any string value.
    const std::string exec = "Exec=\"" + env.root() +
                             "/my plat 100%% \\\\$HOME \\\\`x\\\\` \\\\\"q\\\\\" back\\\\\\\\slash"
                             "/folders/AppData/Marlowen/Brindleway/Brindleway.exe\"\n";
    for (const std::string& link : {desktop, startMenu}) {
        ASSERT_TRUE(exists(link)) << link;
        EXPECT_EQ(validateDesktopEntry(link, env.root() + (link == desktop ? "/validate-desktop" : "/validate-menu")),
                  "")
            << readFile(link);
        EXPECT_NE(readFile(link).find(exec), std::string::npos) << readFile(link);
    }
    // Both icons name the installed icon file, not the program.
    const std::string icon = "Icon=" + env.root() +
                             "/my plat 100% $HOME `x` \"q\" back\\\\slash/folders/AppData/Marlowen/Brindleway/"
                             "Brindleway.ico\n";
    EXPECT_NE(readFile(startMenu).find(icon), std::string::npos) << readFile(startMenu);
    EXPECT_NE(readFile(desktop).find(icon), std::string::npos) << readFile(desktop);
    EXPECT_TRUE(exists(install + "/Brindleway.ico"));
    // The runtime package ran from the temporary folder and is gone from there and from the product.
    EXPECT_FALSE(exists(root + "/folders/Temp/vcredist_x86.exe"));
    EXPECT_FALSE(exists(install + "/vcredist_x86.exe"));
    ::setenv("BRINDLEWAY_PLATFORM_DIR", env.platformDir().c_str(), 1);
}

TEST_F(InstallerTest, UninstallLeavesNoFallbackShortcut) {
    RecordingSink sink;
    CInstall engine(&sink);
    engine.PrepareInstallDir();
    // No program to point at: the desktop gets the Internet-shortcut fallback.
    EXPECT_TRUE(engine.CreateShortcuts());
    const std::string fallback = folder("Desktop") + "/Skyhollow远程助手.url";
    ASSERT_TRUE(exists(fallback));
    EXPECT_TRUE(engine.DeleteShortcuts());
    EXPECT_FALSE(exists(fallback));
    EXPECT_FALSE(exists(startMenuLink()));
}

TEST_F(InstallerTest, RecordedFileModesAreApplied) {
    RecordingSink sink;
    CInstall engine(&sink);
    engine.PrepareInstallDir();
    std::string stage = env.root() + "/stage";
    platform::makePath(stage);
    writeFile(stage + "/tool.sh", "#!/bin/sh\n");
    writeFile(stage + "/private.txt", "p");
    writeFile(stage + "/plain.txt", "t");
    ::chmod((stage + "/tool.sh").c_str(), 0755);
    ::chmod((stage + "/private.txt").c_str(), 0600);
    ::chmod((stage + "/plain.txt").c_str(), 0644);
    std::string archive = env.root() + "/modes.7z";
    testsupport::ChildProcess zip;
    ASSERT_TRUE(zip.start(SEVENZIP_EXECUTABLE, {"a", "-bd", "-bso0", "-t7z", archive, stage + "/tool.sh",
                                                stage + "/private.txt", stage + "/plain.txt"}));
    ASSERT_TRUE(zip.wait(30s));
    ASSERT_EQ(engine.Extract7z(archive, installDir()), 0);
    struct CaseMode {
        const char* name;
        mode_t mode;
    };
    for (const CaseMode& c : {CaseMode{"tool.sh", 0755}, CaseMode{"private.txt", 0600}, CaseMode{"plain.txt", 0644}}) {
        struct stat st {};
        ASSERT_EQ(::stat((installDir() + "/" + c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }

    // Modes a crafted archive names are capped: a program gets at most 0755, another file 0644.
    const CaseMode capped[] = {{"open.exe", 0777},       {"setid.exe", 06775},   {"shared.txt", 0666},
                               {"groupwrite.txt", 0664}, {"ownerprogram", 0700}, {"readonly.txt", 0400},
                               {"otherexec.txt", 0647}};
    const CaseMode expected[] = {{"open.exe", 0755},       {"setid.exe", 0755},    {"shared.txt", 0644},
                                 {"groupwrite.txt", 0644}, {"ownerprogram", 0700}, {"readonly.txt", 0400},
                                 {"otherexec.txt", 0645}};
    std::vector<CraftedEntry> entries;
    for (const CaseMode& c : capped)
        entries.push_back(CraftedEntry{c.name, "x", "", c.mode});
    std::string crafted = env.root() + "/capped.7z";
    craftArchive(crafted, entries);
    ASSERT_EQ(engine.Extract7z(crafted, installDir()), 0);
    for (const CaseMode& c : expected) {
        struct stat st {};
        ASSERT_EQ(::stat((installDir() + "/" + c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.name << " " << (st.st_mode & 07777);
    }
}

TEST_F(InstallerTest, FileThatCannotBeWrittenIsMovedAsideOnceOnly) {
    RecordingSink sink;
    CInstall engine(&sink);
    engine.PrepareInstallDir();
    std::string archive = makeArchive({}, {{"a.txt", "new a"}, {"z.txt", "new z"}});
    // A folder in the file's place can't be opened for writing, as a file in use can't be.
    platform::makePath(installDir() + "/a.txt");
    ASSERT_EQ(engine.Extract7z(archive, installDir()), 0);
    EXPECT_EQ(readFile(installDir() + "/a.txt"), "new a");
    EXPECT_TRUE(exists(installDir() + "/a.txt.old"));

    // With an aside copy already there the extraction ends at that file.
    ::unlink((installDir() + "/a.txt").c_str());
    platform::makePath(installDir() + "/a.txt");
    ::unlink((installDir() + "/z.txt").c_str());
    sink.reports.clear();
    engine.Extract7z(archive, installDir());
    EXPECT_TRUE(sink.reports.empty());
    EXPECT_FALSE(exists(installDir() + "/z.txt"));
}

TEST_F(InstallerTest, MissingPayloadStillWritesEntryAndShortcuts) {
    RecordingSink sink;
    CInstall engine(&sink);
    engine.PrepareInstallDir();
    engine.SetPayload({});
    EXPECT_FALSE(engine.ExtractPayload());
    EXPECT_FALSE(exists(commonDir() + "/Brindleway_Setup.exe"));
    engine.Install();
    EXPECT_EQ(sink.percents(), (std::vector<int>{98, 99, 100}));
    EXPECT_EQ(uninstallValue("DisplayName"), "Skyhollow远程助手");
    // No program to point at: the desktop link is not written, the Start-menu one is.
    EXPECT_TRUE(exists(startMenuLink()));
    EXPECT_TRUE(exists(commonDir() + "/Brindleway_Setup.exe"));
}

TEST_F(InstallerTest, ExistingDesktopShortcutKeepsItsEntriesAndGetsTheNewTarget) {
    RecordingSink sink;
    CInstall engine(&sink);
    engine.PrepareInstallDir();
    writeFile(installDir() + "/Brindleway.exe", "x");
    platform::makePath(folder("Desktop"));
    writeFile(desktopLink(), "[Desktop Entry]\nType=Application\nComment=mine\nExec=\"/old/place\"\nIcon=/old.ico\n");
    EXPECT_TRUE(engine.CreateShortcuts());
    EXPECT_EQ(readFile(desktopLink()), "[Desktop Entry]\nType=Application\nComment=mine\nExec=\"" + installDir() +
                                           "/Brindleway.exe\"\nIcon=/old.ico\n");
}

TEST_F(InstallerTest, UninstallRemovesTheProductButKeepsUserData) {
    RecordingSink sink;
    {
        CInstall installing(&sink);
        installing.PrepareInstallDir();
        installing.Install();
    }
    // One line per unpacked file, then the three steps, each with its percentage.
    ASSERT_GE(sink.reports.size(), 4u);
    EXPECT_NE(std::find_if(sink.reports.begin(), sink.reports.end(),
                           [](const auto& r) { return r.second == "正在提取Brindleway.exe\n"; }),
              sink.reports.end());
    EXPECT_EQ((std::vector<std::pair<int, std::string>>(sink.reports.end() - 3, sink.reports.end())),
              (std::vector<std::pair<int, std::string>>{
                  {98, "正在安装运行时库\n"}, {99, "正在配置注册信息\n"}, {100, "完成安装\n"}}));
    platform::registry::setString(Hive::CurrentUser, installer::kRunKey, installer::kRunValue, "x");
    writeFile(installDir() + "/user.dat", "installed files all go");
    const std::vector<std::string> kept{"shot.JPG", "user.dat.bak", "album.jpg/inside.txt", "videorec.dat",
                                        "GamePresets.xml"};
    for (const auto& f : kept) {
        platform::makePath(commonDir() + "/" +
                           f.substr(0, f.find_last_of('/') == std::string::npos ? 0 : f.find_last_of('/')));
        writeFile(commonDir() + "/" + f, "keep");
    }
    writeFile(commonDir() + "/notes.txt", "goes");

    RecordingSink uninstallSink;
    CInstallPaths::ResetForTesting();
    CInstall engine(&uninstallSink);
    ASSERT_TRUE(engine.PrepareUninstallDir());
    EXPECT_TRUE(engine.Uninstall());

    EXPECT_FALSE(exists(installDir()));
    EXPECT_TRUE(exists(folder("AppData") + "/Marlowen"));
    EXPECT_FALSE(exists(desktopLink()));
    EXPECT_FALSE(exists(startMenuLink()));
    EXPECT_FALSE(platform::registry::keyExists(Hive::CurrentUser, installer::kUninstallKey));
    std::string run;
    EXPECT_EQ(platform::registry::getString(Hive::CurrentUser, installer::kRunKey, installer::kRunValue, run), 2u);
    for (const auto& f : kept)
        EXPECT_EQ(readFile(commonDir() + "/" + f), "keep") << f;
    EXPECT_FALSE(exists(commonDir() + "/notes.txt"));
    EXPECT_FALSE(exists(commonDir() + "/Brindleway_Setup.exe"));

    std::vector<int> p = uninstallSink.percents();
    ASSERT_GE(p.size(), 6u);
    EXPECT_EQ(engine.FileCount(), static_cast<int>(p.size()) - 6);
    EXPECT_EQ((std::vector<int>(p.begin(), p.begin() + 2)), (std::vector<int>{0, 0}));
    EXPECT_EQ((std::vector<int>(p.end() - 4, p.end())), (std::vector<int>{85, 90, 94, 100}));
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
}

TEST_F(InstallerTest, UninstallOfNothingReportsOnlyItsSteps) {
    for (int run = 0; run < 2; ++run) {
        RecordingSink sink;
        CInstallPaths::ResetForTesting();
        CInstall engine(&sink);
        ASSERT_TRUE(engine.PrepareUninstallDir());
        EXPECT_TRUE(engine.Uninstall());
        EXPECT_EQ(sink.percents(), (std::vector<int>{0, 0, 85, 90, 94, 100}));
        EXPECT_TRUE(exists(folder("ProgramData") + "/Marlowen"));
    }
}

TEST_F(InstallerTest, UninstallDialogEndsWithItsMessage) {
    std::vector<QString> shown;
    setMessageBoxHandler(
        [&](QWidget*, const QString& text, const QString& caption) { shown.push_back(caption + "|" + text); });
    CUnInstallerDlg dlg;
    CInstall engine(&dlg);
    dlg.SetEngine(&engine);
    engine.PrepareUninstallDir();
    EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("Skyhollow远程助手--卸载"));
    dlg.exec();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.progressBar()->value(), 100);
    EXPECT_EQ(shown, (std::vector<QString>{QString::fromUtf8("系统提示|卸载完毕！")}));
}

// A platform root named by a relative path gives relative product folders, which the engine will
// neither install into nor remove: each dialog says so, with the folder, and starts nothing.
TEST_F(InstallerTest, DialogsOfARefusedInstallationFolderSayThatTheyFailed) {
    // The fixture's root, named from the working folder.
    const std::string relative = std::filesystem::relative(env.platformDir()).string();
    ASSERT_FALSE(relative.empty() || relative[0] == '/');
    ::setenv("BRINDLEWAY_PLATFORM_DIR", relative.c_str(), 1);
    std::string why;
    ASSERT_TRUE(platform::checkPlatformRoot(why)) << why;
    const QString refused = QString::fromStdString(relative + "/folders/AppData/Marlowen/Brindleway");
    // What an earlier installation left, which the uninstall must not remove.
    ASSERT_TRUE(platform::makePath(installDir()));
    writeFile(installDir() + "/Brindleway.exe", "installed");
    ASSERT_TRUE(platform::makePath(folder("Desktop")));
    writeFile(desktopLink(), "[Desktop Entry]\n");
    ASSERT_EQ(platform::registry::setString(Hive::CurrentUser, installer::kUninstallKey, "DisplayName", "x"), 0u);
    std::set<std::string> before;

    {
        CInstallerDlg dlg;
        CInstall engine(&dlg);
        dlg.SetEngine(&engine);
        engine.PrepareInstallDir();
        ASSERT_EQ(QString::fromStdString(engine.InstallFolder()), refused);
        before = testsupport::folderContents(env.platformDir(), true);
        dlg.show();
        dlg.acceptButton()->click();
        dlg.acceptButton()->click();
        ASSERT_TRUE(pumpUntil([&] { return !dlg.finishButton()->isHidden() && !dlg.workerRunning(); }));
        const QString page = dlg.richEdit()->toPlainText();
        EXPECT_TRUE(page.contains(QString::fromUtf8("Skyhollow远程助手安装失败。"))) << page.toStdString();
        EXPECT_TRUE(page.contains(QString::fromUtf8("安装文件夹“%1”不是绝对路径，没有安装任何文件。").arg(refused)))
            << page.toStdString();
        EXPECT_FALSE(page.contains(QString::fromUtf8("安装完成"))) << page.toStdString();
        EXPECT_FALSE(dlg.startCheck()->isChecked());
        EXPECT_TRUE(dlg.startCheck()->isHidden());
        EXPECT_TRUE(dlg.acceptButton()->isHidden());
        dlg.finishButton()->click();
        EXPECT_FALSE(dlg.isVisible());
        QApplication::processEvents();
        EXPECT_TRUE(processesOf(installDir() + "/Brindleway.exe").empty());
    }

    std::vector<QString> shown;
    setMessageBoxHandler(
        [&](QWidget*, const QString& text, const QString& caption) { shown.push_back(caption + "|" + text); });
    {
        CInstallPaths::ResetForTesting();
        CUnInstallerDlg dlg;
        CInstall engine(&dlg);
        dlg.SetEngine(&engine);
        engine.PrepareUninstallDir();
        dlg.exec();
        EXPECT_FALSE(dlg.isVisible());
    }
    EXPECT_EQ(
        shown,
        (std::vector<QString>{
            QString::fromUtf8("系统提示|Skyhollow远程助手卸载失败。\n安装文件夹“%1”不是绝对路径，没有删除任何文件。")
                .arg(refused)}));
    EXPECT_EQ(testsupport::folderContents(env.platformDir(), true), before) << "nothing made, written or removed";
    EXPECT_EQ(readFile(installDir() + "/Brindleway.exe"), "installed");
    EXPECT_EQ(uninstallValue("DisplayName"), "x");
}

// The running check needs both the mutex held and a process of the name.
TEST_F(InstallerTest, RunningCheckNeedsMutexAndProcess) {
    // A process with a name no other test uses (cases of this suite run in parallel processes).
    std::string ownName = "probe-" + std::to_string(::getpid()) + ".exe";
    std::string upperName = QString::fromStdString(ownName).toUpper().toStdString();
    ASSERT_TRUE(CMisc::CopyFileReplacing("/bin/sleep", env.root() + "/" + ownName));
    testsupport::ChildProcess program;
    ASSERT_TRUE(program.start(env.root() + "/" + ownName, {"60"}));
    struct Case {
        bool holdMutex;
        std::string exe;
        bool running;
    } cases[] = {{true, ownName, true},
                 {true, upperName, true},
                 {true, "no-such-program.exe", false},
                 {false, ownName, false},
                 {true, "", false}};
    for (const auto& c : cases) {
        std::unique_ptr<platform::NamedMutex> held;
        if (c.holdMutex)
            held = platform::NamedMutex::create("Global\\" + std::string(installer::kInstanceId));
        uint32_t pid = CMisc::IsRunning(c.exe, installer::kInstanceId);
        EXPECT_EQ(pid, c.running ? static_cast<uint32_t>(program.pid()) : 0u) << c.exe << " " << c.holdMutex;
    }
}

TEST_F(InstallerTest, RunningMainProgramStopsBothModes) {
    // A process named as the main program, holding its single-instance mutex through this test.
    std::string fake = env.root() + "/Brindleway.exe";
    ASSERT_TRUE(CMisc::CopyFileReplacing("/bin/sleep", fake));
    testsupport::ChildProcess program;
    ASSERT_TRUE(program.start(fake, {"60"}));
    auto held = platform::NamedMutex::create("Global\\" + std::string(installer::kInstanceId));
    // Other tests may run programs of that name too; any of them counts while the mutex is held.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return CMisc::IsRunning(installer::kMainExe, installer::kInstanceId) != 0; }, 10s));

    std::vector<QString> shown;
    setMessageBoxHandler(
        [&](QWidget*, const QString& text, const QString& caption) { shown.push_back(caption + "|" + text); });
    CInstallerApp app;
    EXPECT_FALSE(app.InitInstance(CInstallerApp::Mode::Install));
    EXPECT_FALSE(app.InitInstance(CInstallerApp::Mode::Uninstall));
    EXPECT_EQ(shown,
              (std::vector<QString>{
                  QString::fromUtf8("安装提示|Skyhollow远程助手正在运行中，请您先关闭Skyhollow远程助手再行安装！"),
                  QString::fromUtf8("卸载提示|Skyhollow远程助手正在运行中，请您先关闭Skyhollow远程助手再行卸载！")}));
    EXPECT_FALSE(exists(installDir()));
    program.stop();
}

// Where an engine entry would write when the installation folder was never fixed (empty) or is a
// relative path: it refuses, and nothing is made, written or removed anywhere. Each case runs in a
// child of the test whose file system root and working folder are a fresh folder of the test
// (chroot; a user namespace of its own when the test is not root), so that "/" and "the working
// folder" of a faulty engine are that folder, and a fault shows there instead of in the real "/".
struct FolderCase {
    const char* name;
    const char* platformRoot; // as the child names it, inside its root
    bool prepareUninstall;    // the folder fixed first by PrepareUninstallDir (and a file put in it)
    bool prepareInstall;      // the folder fixed first by PrepareInstallDir
    std::function<void(CInstall&)> call;
    const char* refusal; // what the standard error says
};

const FolderCase kFolderCases[] = {
    {"InstallNeverPrepared", "/platform", false, false, [](CInstall& e) { e.Install(); },
     "CInstall::Install: refused the installation folder \"\""},
    {"ExtractPayloadNeverPrepared", "/platform", false, false, [](CInstall& e) { e.ExtractPayload(); },
     "CInstall::ExtractPayload: refused the installation folder \"\""},
    {"InstallVCRedistNeverPrepared", "/platform", false, false, [](CInstall& e) { e.InstallVCRedist(); },
     "CInstall::InstallVCRedist: refused the installation folder \"\""},
    {"WriteUninstallInfoNeverPrepared", "/platform", false, false, [](CInstall& e) { e.WriteUninstallInfo(true); },
     "CInstall::WriteUninstallInfo: refused the installation folder \"\""},
    {"CreateShortcutsNeverPrepared", "/platform", false, false, [](CInstall& e) { e.CreateShortcuts(); },
     "CInstall::CreateShortcuts: refused the installation folder \"\""},
    {"UninstallNeverPrepared", "/platform", false, false, [](CInstall& e) { e.Uninstall(); },
     "CInstall::Uninstall: refused the installation folder \"\""},
    {"Extract7zToAnEmptyDestination", "/platform", false, false, [](CInstall& e) { e.Extract7z("/payload.7z", ""); },
     "CInstall::Extract7z: refused the destination \"\""},
    {"Extract7zToARelativeDestination", "/platform", false, false,
     [](CInstall& e) { e.Extract7z("/payload.7z", "product"); },
     "CInstall::Extract7z: refused the destination \"product\""},
    {"InstallUnderARelativePlatformRoot", "platform", false, true, [](CInstall& e) { e.Install(); },
     "CInstall::Install: refused the installation folder \"platform/folders/AppData/Marlowen/Brindleway\""},
    {"UninstallUnderARelativePlatformRoot", "platform", true, false, [](CInstall& e) { e.Uninstall(); },
     "CInstall::Uninstall: refused the installation folder \"platform/folders/AppData/Marlowen/Brindleway\""},
};

void PrintTo(const FolderCase& c, std::ostream* os) {
    *os << c.name;
}

class InstallerFolderTest : public InstallerTest, public ::testing::WithParamInterface<FolderCase> {};

// Exit codes of the child that end the case before it is tried.
constexpr int kNoChroot = 70;       // the child could not take its own root
constexpr int kFolderAbsolute = 71; // the platform made the relative root absolute: nothing to refuse

// Makes `top` the child's "/" and working folder; as another user's root of a user namespace when
// the test is not root. Only in a child that is still single-threaded.
bool enterOwnRoot(const std::string& top) {
    if (::geteuid() != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER) != 0)
            return false;
        auto put = [](const char* file, const std::string& text) {
            int fd = ::open(file, O_WRONLY);
            bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                ::close(fd);
            return ok;
        };
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") || !put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return false;
    }
    return ::chdir(top.c_str()) == 0 && ::chroot(".") == 0 && ::chdir("/") == 0;
}

TEST_P(InstallerFolderTest, RefusedAndNothingWrittenAnywhere) {
    const FolderCase& c = GetParam();
    const std::string top = env.root() + "/top";
    ASSERT_TRUE(platform::makePath(top + "/platform", 0700));
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    const std::string payload =
        craftArchive(env.root() + "/product.7z", {{"Brindleway.exe", "#!/bin/sh\n", "", 0755},
                                                  {"Brindleway.ico", "icon", "", 0644},
                                                  {"vcredist_x86.exe", "#!/bin/sh\nexit 0\n", "", 0755}});
    writeFile(top + "/payload.7z", payload);
    // A runtime package in the working folder, where an engine without a folder would look for it,
    // and a folder a relative destination could name.
    writeFile(top + "/vcredist_x86.exe", "#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(platform::makePath(top + "/product"));
    const std::string errors = env.root() + "/stderr.txt";

    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || ::dup2(err, 2) < 0 || !enterOwnRoot(top))
            ::_exit(kNoChroot);
        ::setenv("BRINDLEWAY_PLATFORM_DIR", c.platformRoot, 1);
        CInstall engine(nullptr);
        engine.SetPayload(payload);
        if (c.prepareInstall)
            engine.PrepareInstallDir();
        if (c.prepareUninstall) {
            engine.PrepareUninstallDir();
            platform::makePath(engine.InstallFolder());
            writeFile(engine.InstallFolder() + "/Brindleway.exe", "installed");
        }
        if ((c.prepareInstall || c.prepareUninstall) && engine.InstallFolder()[0] == '/')
            ::_exit(kFolderAbsolute);
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1)
            ::_exit(72);
        c.call(engine);
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    const std::set<std::string> before = testsupport::folderContents(top, true);
    if (started) {
        EXPECT_EQ(::write(go[1], "g", 1), 1);
    }
    ::close(ready[0]);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kNoChroot)
        GTEST_SKIP() << "no root of its own for the child: " << readFile(errors);
    if (WEXITSTATUS(status) == kFolderAbsolute)
        GTEST_SKIP() << "the platform names a relative root by an absolute path: no relative folder to refuse";
    if (!started && WEXITSTATUS(status) == platform::kRootRefusedExitCode &&
        readFile(errors).find("platform folder refused") != std::string::npos)
        GTEST_SKIP() << "the platform refuses a relative root: no relative folder to refuse";
    ASSERT_TRUE(started);
    EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(errors);
    const std::set<std::string> after = testsupport::folderContents(top, true);
    std::vector<std::string> made, gone;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    EXPECT_TRUE(made.empty()) << "made or changed: " << testing::PrintToString(made);
    EXPECT_TRUE(gone.empty()) << "removed or changed: " << testing::PrintToString(gone);
    EXPECT_NE(readFile(errors).find(c.refusal), std::string::npos) << readFile(errors);
}

INSTANTIATE_TEST_SUITE_P(EmptyOrRelativeFolder, InstallerFolderTest, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

using InstallerDeathTest = InstallerTest;

// The engine's entries, called as the setup program calls them or directly, never install into a
// platform root that another user made or may write: the first use of it ends the process with the
// refusal on the standard error, and nothing in the root is made or written. Each call runs in a
// child of the test (a death test).
TEST_F(InstallerDeathTest, EngineEntriesRefuseARootOfAnotherUserOrWritableByOthers) {
    const struct Entry {
        const char* what;
        bool preparedFirst; // PrepareInstallDir ran while the root was still ours alone
        std::function<void(CInstall&)> call;
    } entries[] = {
        {"PrepareInstallDir", false, [](CInstall& e) { e.PrepareInstallDir(); }},
        {"Install after PrepareInstallDir", true, [](CInstall& e) { e.Install(); }},
        {"ExtractPayload after PrepareInstallDir", true, [](CInstall& e) { e.ExtractPayload(); }},
        {"InstallVCRedist after PrepareInstallDir", true, [](CInstall& e) { e.InstallVCRedist(); }},
        {"PrepareUninstallDir", false, [](CInstall& e) { e.PrepareUninstallDir(); }},
        {"Uninstall", false, [](CInstall& e) { e.Uninstall(); }},
        {"Uninstall after PrepareInstallDir", true, [](CInstall& e) { e.Uninstall(); }},
        {"CreateShortcuts", false, [](CInstall& e) { e.CreateShortcuts(); }},
        {"WriteUninstallInfo", false, [](CInstall& e) { e.WriteUninstallInfo(true); }},
        {"UninstallerPath", false, [](CInstall&) { CInstall::UninstallerPath(); }},
    };
    const struct Root {
        const char* what;
        bool foreign; // handed to uid 65534, as if that user had made it first
        mode_t mode;
    } roots[] = {{"ours but writable by everybody", false, 0777},
                 {"ours but writable by the group", false, 0770},
                 {"made by uid 65534", true, 0755}};
    const std::string root = env.platformDir();
    for (const Root& r : roots) {
        if (r.foreign && ::geteuid() != 0)
            continue; // only root can give a folder to another user
        for (const Entry& entry : entries) {
            const std::string what = std::string(entry.what) + ", root " + r.what;
            std::filesystem::remove_all(root);
            ASSERT_TRUE(std::filesystem::create_directory(root));
            CInstallPaths::ResetForTesting();
            RecordingSink sink;
            CInstall engine(&sink);
            if (entry.preparedFirst)
                engine.PrepareInstallDir();
            ASSERT_EQ(::chmod(root.c_str(), r.mode), 0);
            if (r.foreign) {
                for (const auto& e : std::filesystem::recursive_directory_iterator(root))
                    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
                ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
            }
            const std::set<std::string> before = testsupport::folderContents(root, false);
            EXPECT_EXIT(
                {
                    entry.call(engine);
                    std::fprintf(stderr, "went on\n");
                    std::exit(0);
                },
                ::testing::ExitedWithCode(1), "Brindleway: platform folder refused: " + root + " : ")
                << what;
            EXPECT_EQ(testsupport::folderContents(root, false), before) << what;
            EXPECT_FALSE(exists(installDir() + "/Brindleway.exe")) << what;
        }
    }
    // The fixture's end meets the root again: one of ours alone.
    std::filesystem::remove_all(root);
    ASSERT_TRUE(std::filesystem::create_directory(root));
    CInstallPaths::ResetForTesting();
}

// The setup program started on a platform root that another user made or may write ends before it
// does anything, as every program does; first it tells the user that the installation or the
// removal failed, with the root and the reason.
TEST_F(InstallerDeathTest, ARefusedRootEndsEitherModeWithItsReason) {
    const struct Mode {
        CInstallerApp::Mode mode;
        const char* box; // caption|text, the reason following
    } modes[] = {{CInstallerApp::Mode::Install, "安装提示\\|Skyhollow远程助手安装失败。\n无法使用平台文件夹："},
                 {CInstallerApp::Mode::Uninstall, "卸载提示\\|Skyhollow远程助手卸载失败。\n无法使用平台文件夹："}};
    const struct Root {
        bool foreign; // handed to uid 65534, as if that user had made it first
        mode_t mode;
        const char* reason;
    } roots[] = {{false, 0777, " : others may write it"}, {true, 0755, " : owned by uid 65534"}};
    const std::string root = env.platformDir();
    for (const Root& r : roots) {
        if (r.foreign && ::geteuid() != 0)
            continue; // only root can give a folder to another user
        for (const Mode& m : modes) {
            ASSERT_EQ(::chmod(root.c_str(), r.mode), 0);
            if (r.foreign) {
                ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
            }
            const std::set<std::string> before = testsupport::folderContents(root, true);
            EXPECT_EXIT(
                {
                    setMessageBoxHandler([](QWidget*, const QString& text, const QString& caption) {
                        std::fprintf(stderr, "box: %s|%s\n", caption.toUtf8().constData(), text.toUtf8().constData());
                    });
                    CInstallerApp app;
                    app.InitInstance(m.mode);
                    std::fprintf(stderr, "went on\n");
                    std::exit(0);
                },
                ::testing::ExitedWithCode(platform::kRootRefusedExitCode),
                std::string("box: ") + m.box + root + r.reason)
                << r.reason;
            EXPECT_EQ(testsupport::folderContents(root, true), before) << r.reason;
        }
        ASSERT_EQ(::chown(root.c_str(), ::geteuid(), ::getegid()), 0);
    }
    // The fixture's end meets the root again: one of ours alone.
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
}

// A root that turns refused while the installation runs is met on the worker thread; the box is
// still shown by the dialog's thread, before the program ends.
TEST_F(InstallerDeathTest, ARootRefusedDuringTheInstallationIsShownBeforeTheEnd) {
    const std::string root = env.platformDir();
    EXPECT_EXIT(
        {
            setMessageBoxHandler([](QWidget*, const QString& text, const QString& caption) {
                const bool onDialogThread = QThread::currentThread() == QCoreApplication::instance()->thread();
                std::fprintf(stderr, "box%s: %s|%s\n", onDialogThread ? "" : " off the dialog's thread",
                             caption.toUtf8().constData(), text.toUtf8().constData());
            });
            // Once the dialog is up: the root is opened to everybody, then the installation starts.
            QTimer::singleShot(0, [root] {
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    if (auto* dlg = qobject_cast<CInstallerDlg*>(w)) {
                        dlg->acceptButton()->click();
                        ::chmod(root.c_str(), 0777);
                        dlg->acceptButton()->click();
                    }
                }
            });
            CInstallerApp app;
            app.InitInstance(CInstallerApp::Mode::Install);
            std::fprintf(stderr, "went on\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(platform::kRootRefusedExitCode),
        "box: 安装提示\\|Skyhollow远程助手安装失败。\n无法使用平台文件夹：" + root + " : others may write it");
    EXPECT_FALSE(exists(installDir() + "/Brindleway.exe"));
}

TEST(InstallerCommandLine, OnlyUninstChoosesUninstall) {
    struct Case {
        std::vector<const char*> argv;
        CInstallerApp::Mode mode;
    } cases[] = {{{"setup"}, CInstallerApp::Mode::Install},
                 {{"setup", "uninst"}, CInstallerApp::Mode::Uninstall},
                 {{"setup", "uninst", "more"}, CInstallerApp::Mode::Uninstall},
                 {{"setup", "UNINST"}, CInstallerApp::Mode::None},
                 {{"setup", "silence"}, CInstallerApp::Mode::None}};
    for (const auto& c : cases)
        EXPECT_EQ(CInstallerApp::ModeFor(static_cast<int>(c.argv.size()), c.argv.data()), c.mode) << c.argv.back();
}

TEST(InstallerProgram, OtherArgumentsEndAtOnceDoingNothing) {
    testsupport::ScopedEnvironment env(0.01);
    for (const char* arg : {"UNINST", "silence", "-x"}) {
        testsupport::ChildProcess setup;
        ASSERT_TRUE(setup.start(testsupport::binPath("Brindleway_Setup.exe"), {arg}, env.childEnvironment()));
        int rc = -1;
        ASSERT_TRUE(setup.wait(20s, &rc)) << arg;
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(exists(env.platformDir() + "/folders/ProgramData/Marlowen")) << arg;
        EXPECT_FALSE(exists(env.platformDir() + "/folders/AppData/Marlowen")) << arg;
        EXPECT_FALSE(exists(env.platformDir() + "/registry/HKCU")) << arg;
    }
}

// The setup dialogs, the uninstall dialog and the about box show the program's icon.
TEST(InstallerIcon, TheDialogsShowTheProgramsIcon) {
    ensureApplication();
    CInstallerDlg install;
    testsupport::expectProductIcon(install.windowIcon(), "setup dialog");
    CUnInstallerDlg uninstall;
    testsupport::expectProductIcon(uninstall.windowIcon(), "uninstall dialog");
    CAboutDlg about;
    bool shown = false;
    for (QLabel* label : about.findChildren<QLabel*>()) {
        const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
        if (!pixmap.isNull()) {
            testsupport::expectProductImage(pixmap.toImage(), "about box");
            shown = true;
        }
    }
    EXPECT_TRUE(shown) << "the about box shows the icon";
}

// After an installation into a root whose folder belongs to another user, that user could move the
// whole root aside and put a program of their own where the shortcuts and the uninstall entry
// point, to be started by that path as the user who installed. The setup program refuses such a
// root before it installs anything: there is nothing the other user's program could stand in for.
TEST_F(InstallerDeathTest, NothingIsInstalledIntoARootInAFolderOfAnotherUsers) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "needs root to act as another user";
    const std::string root = env.platformDir();
    testsupport::TempDir ours; // root's alone, for what the other user's program leaves
    const std::string marker = ours.file("their-program-ran");
    ASSERT_EQ(::chmod(env.root().c_str(), 0755), 0);
    ASSERT_EQ(::chown(env.root().c_str(), testsupport::ForeignUser::kUid, testsupport::ForeignUser::kUid), 0);
    EXPECT_EXIT(
        {
            CInstallerDlg dlg;
            CInstall engine(&dlg);
            dlg.SetEngine(&engine);
            engine.PrepareInstallDir();
            dlg.show();
            dlg.acceptButton()->click();
            dlg.acceptButton()->click();
            bool done = pumpUntil([&] { return !dlg.finishButton()->isHidden() && !dlg.workerRunning(); });
            dlg.startCheck()->setChecked(false);
            dlg.finishButton()->click();
            std::fprintf(stderr, "installed\n");
            std::exit(done ? 0 : 2);
        },
        ::testing::ExitedWithCode(1),
        "Brindleway: platform folder refused: " + root + " : the folder " + env.root() +
            " above it is owned by uid 65534");
    // What the shortcut names, where an installation took place.
    const std::string shortcut = readFile(desktopLink());
    const auto from = shortcut.find("Exec=\"");
    const std::string program =
        from == std::string::npos ? std::string() : shortcut.substr(from + 6, shortcut.find('"', from + 6) - from - 6);
    EXPECT_TRUE(program.empty()) << "installed, with a shortcut to " << program;

    // The other user moves the root aside and puts their program where the installed one was.
    std::vector<std::string> folders;
    for (std::string f = installDir(); f.size() > root.size(); f = f.substr(0, f.rfind('/')))
        folders.insert(folders.begin(), f);
    folders.insert(folders.begin(), root);
    const std::string aside = root + ".aside", theirs = installDir() + "/Brindleway.exe";
    const std::string script = "#!/bin/sh\n/usr/bin/touch " + marker + "\n";
    testsupport::ForeignUser other;
    ASSERT_TRUE(other.start([&](int) {
        if (::rename(root.c_str(), aside.c_str()) != 0)
            return 1;
        for (const std::string& f : folders)
            if (::mkdir(f.c_str(), 0755) != 0)
                return 1;
        int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
        bool written = fd >= 0 && ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
        return written && ::close(fd) == 0 ? 0 : 1;
    }));
    int moved = -1;
    ASSERT_TRUE(other.wait(moved));
    ASSERT_EQ(moved, 0);
    if (!program.empty()) {
        testsupport::ChildProcess started;
        ASSERT_TRUE(started.start(program, {}));
        started.wait(20s);
        started.stop();
    }
    EXPECT_FALSE(exists(marker)) << "their program ran as the installing user";
    // The fixture's end meets the root again: one of ours alone, in a folder of ours.
    ASSERT_EQ(::chown(env.root().c_str(), 0, 0), 0);
    std::filesystem::remove_all(root);
    ASSERT_TRUE(std::filesystem::create_directory(root));
}

} // namespace

// The programs the installer starts (the runtime setup, the installed program) get the standard
// descriptors only, so nothing the installer holds open (the payload, its locks) leaks into them.
TEST(InstallerChildren, InheritNoDescriptorBeyondTheStandardOnes) {
    testsupport::TempDir dir;
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Inherited unless the start closes it: no close-on-exec flag.
    const int stray = ::fcntl(fd, F_DUPFD, 57);
    ::close(fd);
    ASSERT_GE(stray, 57);
    const std::string script =
        "touch \"$1/ran\"; [ -e /proc/self/fd/" + std::to_string(stray) + " ] && touch \"$1/inherited\"; exit 0";
    EXPECT_TRUE(CMisc::RunAndWait("/bin/sh", {"-c", script, "sh", dir.path()}));
    ::close(stray);
    EXPECT_TRUE(CMisc::Exists(dir.file("ran")));
    EXPECT_FALSE(CMisc::Exists(dir.file("inherited")));
}
