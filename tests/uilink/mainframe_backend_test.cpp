// The main window built as the program builds it (its real services and configure.ini) against the
// testbed backend: automatic login, the login sequence of the button and the Enter key, what the
// two login boxes keep across a restart, and the masked account. One backend and one state folder
// serve the whole process (the settings are read once per process); each test starts from a fresh
// configure.ini.
#include "app/core/cutils.h"
#include "app/core/logger.h"
#include "app/core/settings.h"
#include "app/ui/mainframe.h"
#include "app/ui/mainframe_services.h"
#include "platform/private_profile.h"
#include "tests/support/backend_control.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"
#include "tests/support/window_sink.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CommonUtils::CUtils;

const QString kPassword = QStringLiteral("Hollow-2026");

struct World {
    std::unique_ptr<testsupport::ScopedEnvironment> env;
    testsupport::BackendProcess backend;
    bool ready = false;
};

World& world() {
    // Removed at exit with its folder. Request time-outs become 1 s, the link's periods 6 s.
    static World* w = [] {
        static World value;
        World* v = &value;
        v->env = std::make_unique<testsupport::ScopedEnvironment>(0.2);
        std::vector<std::string> args;
        for (const char* a :
             {"player01@qq.com:80012345", "13812345678:80012346", "12012345678:80012347", "a+b@qq.com:80012348"}) {
            std::string s = a;
            auto colon = s.find(':');
            args.push_back("--account");
            args.push_back(s.substr(0, colon) + ":" + kPassword.toStdString() + s.substr(colon));
        }
        v->ready = v->backend.start(*v->env, args);
        QString base = v->backend.baseUrl();
        v->env->writeSettings({{"LOGIN_BASE_URL", base.toStdString()},
                               {"SIGNAL_BASE_URL", base.toStdString()},
                               {"UPDATE_INI_URL", (base + "/download/update.ini").toStdString()}});
        return v;
    }();
    return *w;
}

const testsupport::BackendControl& backend() {
    return world().backend.control();
}

int loginRequests(int since) {
    int n = 0;
    for (const QJsonValue& v : backend().httpRequests(since))
        n += v.toObject().value("path").toString() == "/remoteLogin.aspx";
    return n;
}

int methodCount(const QString& method, int after) {
    int n = 0;
    for (const auto& m : backend().messages(after))
        n += m.method == method;
    return n;
}

int lastMessage() {
    auto all = backend().messages(0);
    return all.empty() ? 0 : all.back().index;
}

std::string stored(const char* key) {
    return platform::profile::getString(configIniPath().toStdString(), "LOGIN", key, "<none>");
}

class MainFrameWithBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // The window logs in with the backend, which decrypts with this build's own key.
        if (!testsupport::buildDecryptsLogin())
            GTEST_SKIP() << testsupport::kNoLoginKey;
        ASSERT_TRUE(world().ready) << "kpbackend did not start";
        ASSERT_EQ(settings().LOGIN_BASE_URL, world().backend.baseUrl());
        ASSERT_TRUE(backend().setLoginMode("normal"));
        CUtils::init_config_path();
        std::filesystem::remove(configIniPath().toStdString());
    }
    void TearDown() override { closeFrame(); }

    // A start of the window program: a new main window that reads configure.ini.
    CMainFrame& startFrame() {
        closeFrame();
        frame_ = std::make_unique<CMainFrame>(nullptr, MainFrameServices::programHooks());
        return *frame_;
    }
    // Its end, with the goodbye of a connected link.
    void closeFrame() {
        if (!frame_)
            return;
        frame_.reset();
    }
    template <typename T> T* child(const char* name) {
        T* w = frame_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(w) << name;
        return w;
    }
    // Types the account and password and clicks the button; true when the window logged in.
    bool loginWithButton(const QString& account, const QString& password = kPassword) {
        child<QLineEdit>("loginAcount")->setText(account);
        child<QLineEdit>("loginPassword")->setText(password);
        child<QPushButton>("loginBtn")->click();
        return frame_->isLoggedIn();
    }
    void setBoxes(bool autoLogin, bool remember) {
        // The remember box first: the automatic-login box holds it checked.
        child<QCheckBox>("autoLogin")->setChecked(false);
        child<QCheckBox>("savePassword")->setChecked(remember);
        child<QCheckBox>("autoLogin")->setChecked(autoLogin);
        ASSERT_EQ(child<QCheckBox>("savePassword")->isChecked(), remember || autoLogin);
    }

    std::unique_ptr<CMainFrame> frame_;
};

TEST_F(MainFrameWithBackend, AutomaticLoginShowsAccountAndSerialAndRegistersTheDevice) {
    ASSERT_TRUE(CUtils::set_login_account("player01@qq.com"));
    ASSERT_TRUE(CUtils::set_remember_pwd(true));
    ASSERT_TRUE(CUtils::set_auto_login(true));
    ASSERT_TRUE(CUtils::set_login_password(kPassword.toStdString()));
    int before = lastMessage();

    CMainFrame& frame = startFrame();
    EXPECT_TRUE(frame.isLoggedIn());
    auto* account = child<QLineEdit>("qlineEditAcount");
    auto* serial = child<QLineEdit>("qlineEditDevicesn");
    ASSERT_TRUE(account && serial);
    EXPECT_EQ(account->text(), QStringLiteral("pl***01@qq.com"));
    std::string storedSerial;
    ASSERT_TRUE(CUtils::get_client_guid(storedSerial));
    EXPECT_EQ(serial->text().toStdString(), storedSerial);

    std::optional<testsupport::BackendMessage> reg;
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] {
            reg = backend().waitForMethod(QStringLiteral("register_device_info"), 50ms, before);
            return reg.has_value();
        },
        20s));
    QJsonObject o = reg->json();
    EXPECT_EQ(o.value("qvid").toString(), QStringLiteral("80012345"));
    EXPECT_EQ(o.value("device_sn").toString().toStdString(), storedSerial);
    EXPECT_EQ(o.value("client_version").toString(), QStringLiteral("2.0.1.11"));

    int registered = lastMessage();
    closeFrame();
    EXPECT_TRUE(backend().waitForMethod(QStringLiteral("goodbye"), 10s, registered).has_value());
}

// The login button logs in, connects and registers with the account id; logout says goodbye.
TEST_F(MainFrameWithBackend, LoginButtonRegistersAndLogoutSaysGoodbye) {
    startFrame();
    int before = lastMessage();
    ASSERT_TRUE(loginWithButton(QStringLiteral(" 13812345678 "), QStringLiteral(" Hollow-2026 ")));
    std::optional<testsupport::BackendMessage> reg;
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] {
            reg = backend().waitForMethod(QStringLiteral("register_device_info"), 50ms, before);
            return reg.has_value();
        },
        20s));
    EXPECT_EQ(reg->json().value("qvid").toString(), QStringLiteral("80012346"));
    frame_->onConfirmLogoutCurrentAccount();
    EXPECT_FALSE(frame_->isLoggedIn());
    auto bye = backend().waitForMethod(QStringLiteral("goodbye"), 10s, reg->index);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->connection, reg->connection);
    EXPECT_EQ(bye->json().value("device_sn").toString(), reg->json().value("device_sn").toString());
}

// What the two boxes of the login page keep, and what the next start does with it.
struct BoxCase {
    const char* name;
    bool autoLogin;
    bool remember;
};

class LoginBoxes : public MainFrameWithBackend, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(LoginBoxes, AreKeptAcrossARestart) {
    const BoxCase& c = GetParam();
    const bool kept = c.autoLogin || c.remember;
    // A start before: configure.ini exists, the boxes show what it holds.
    startFrame();
    ASSERT_FALSE(frame_->isLoggedIn());
    setBoxes(c.autoLogin, c.remember);
    ASSERT_TRUE(loginWithButton(QStringLiteral("player01@qq.com")));
    EXPECT_EQ(child<QCheckBox>("savePassword")->isChecked(), c.remember || c.autoLogin);
    EXPECT_EQ(child<QCheckBox>("autoLogin")->isChecked(), c.autoLogin);
    EXPECT_EQ(stored("autoLogin"), c.autoLogin ? "1" : "0");
    EXPECT_EQ(stored("rememberPwd"), c.remember || c.autoLogin ? "1" : "0");
    EXPECT_EQ(stored("pwd") != "<none>", kept);
    EXPECT_EQ(CUtils::get_login_password(), kept ? kPassword.toStdString() : std::string());

    // The restart: automatic login when it was chosen, else the page with what was kept.
    startFrame();
    EXPECT_EQ(frame_->isLoggedIn(), c.autoLogin);
    EXPECT_EQ(child<QCheckBox>("autoLogin")->isChecked(), c.autoLogin);
    EXPECT_EQ(child<QCheckBox>("savePassword")->isChecked(), c.remember || c.autoLogin);
    EXPECT_EQ(child<QLineEdit>("loginPassword")->text(), kept ? kPassword : QString());
}

INSTANTIATE_TEST_SUITE_P(Table, LoginBoxes,
                         ::testing::Values(BoxCase{"Neither", false, false}, BoxCase{"RememberOnly", false, true},
                                           BoxCase{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Automatic login turned on in the settings window after a login without either box saves the
// password, so the next start logs in; turned off again, the password goes.
TEST_F(MainFrameWithBackend, AutomaticLoginFromTheSettingsWindowKeepsThePassword) {
    startFrame();
    setBoxes(false, false);
    ASSERT_TRUE(loginWithButton(QStringLiteral("player01@qq.com")));
    ASSERT_EQ(stored("pwd"), "<none>");
    frame_->onAutoLogin(true);
    EXPECT_EQ(stored("autoLogin"), "1");
    EXPECT_EQ(CUtils::get_login_password(), kPassword.toStdString());

    startFrame();
    EXPECT_TRUE(frame_->isLoggedIn()) << "the next start did not log in by itself";
    frame_->onAutoLogin(false);
    EXPECT_EQ(stored("autoLogin"), "0");
    EXPECT_EQ(stored("pwd"), "<none>");
    startFrame();
    EXPECT_FALSE(frame_->isLoggedIn());
    EXPECT_TRUE(child<QLineEdit>("loginPassword")->text().isEmpty());
}

// A second Enter while the first login waits for its reply starts nothing: one login, one
// server-information request, one connection and one registration.
TEST_F(MainFrameWithBackend, SecondEnterWhileALoginWaitsDoesNothing) {
    startFrame();
    setBoxes(false, false);
    auto* account = child<QLineEdit>("loginAcount");
    auto* password = child<QLineEdit>("loginPassword");
    account->setText(QStringLiteral("player01@qq.com"));
    password->setText(kPassword);
    int requests = backend().httpRequests().size();
    int before = lastMessage();
    ASSERT_TRUE(backend().setLoginMode("slow", 400));
    int inner = 0;
    QTimer::singleShot(50, [&] {
        ++inner;
        emit password->returnPressed();
    });
    emit password->returnPressed();
    ASSERT_EQ(inner, 1) << "the second Enter did not come while the first login waited";
    EXPECT_TRUE(frame_->isLoggedIn());
    EXPECT_EQ(loginRequests(requests), 1);

    ASSERT_TRUE(testsupport::pumpUntil([&] { return methodCount("register_device_info", before) >= 1; }, 20s));
    // The goodbye at the end comes after any second registration would have.
    int registered = lastMessage();
    closeFrame();
    ASSERT_TRUE(backend().waitForMethod(QStringLiteral("goodbye"), 10s, registered).has_value());
    EXPECT_EQ(methodCount("register_device_info", before), 1);
    EXPECT_EQ(methodCount("goodbye", before), 1);
}

// The logged-in page masks mobile numbers and e-mail addresses as the validators define them.
TEST_F(MainFrameWithBackend, LoggedInPageMasksTheAccount) {
    const struct {
        const char* account;
        const char* shown;
    } cases[] = {{"13812345678", "138***78"},
                 {"player01@qq.com", "pl***01@qq.com"},
                 {"12012345678", "12012345678"},
                 {"a+b@qq.com", "a+b@qq.com"}};
    startFrame();
    setBoxes(false, false);
    for (const auto& c : cases) {
        ASSERT_TRUE(loginWithButton(QString::fromUtf8(c.account))) << c.account;
        EXPECT_EQ(child<QLineEdit>("qlineEditAcount")->text().toStdString(), c.shown);
        frame_->onConfirmLogoutCurrentAccount();
    }
}

// Leaves this process exactly `count` descriptors to make while it lives: the soft limit is raised
// or lowered to just past its descriptors, every free slot below it taken but `count`, and all is
// given back at the end.
class FreeDescriptors {
public:
    explicit FreeDescriptors(int count) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            return;
        int highest = -1;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec))
            highest = std::max(highest, std::atoi(e.path().filename().c_str()));
        if (ec || highest < 0)
            return;
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + count);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        changed_ = true;
        // Every slot the limit leaves is taken, then the highest `count` given back.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken_.push_back(fd);
        if (errno != EMFILE || static_cast<int>(taken_.size()) < count)
            return;
        for (int i = 0; i < count; ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
        ok_ = true;
    }
    ~FreeDescriptors() {
        for (int fd : taken_)
            ::close(fd);
        if (changed_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    FreeDescriptors(const FreeDescriptors&) = delete;
    FreeDescriptors& operator=(const FreeDescriptors&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool changed_ = false;
    bool ok_ = false;
    std::vector<int> taken_;
};

// The login button while the window has no descriptor, one or two left: a login that cannot make
// its connection ends at once, failed with the code of a request that got no answer (never the
// time-out's), and one that can goes through; with its descriptors back the next login goes through.
TEST_F(MainFrameWithBackend, ALoginShortOfDescriptorsFailsAtOnceAndTheNextGoesThrough) {
    MainFrameHooks hooks = MainFrameServices::programHooks();
    std::vector<QString> boxes;
    hooks.criticalBox = [&boxes](const QString&, const QString& text) { boxes.push_back(text); };
    frame_ = std::make_unique<CMainFrame>(nullptr, std::move(hooks));
    ASSERT_FALSE(frame_->isLoggedIn());
    child<QLineEdit>("loginAcount")->setText(QStringLiteral("player01@qq.com"));
    child<QLineEdit>("loginPassword")->setText(kPassword);
    const QString failed = QStringLiteral("输入的账号或密码错误，错误码：802.");
    // One login and logout with all descriptors first: the undefined-behaviour checker's first look
    // at each cast and call on the way needs a descriptor of its own.
    QPushButton* login = child<QPushButton>("loginBtn");
    ASSERT_TRUE(login);
    login->click();
    ASSERT_TRUE(frame_->isLoggedIn());
    frame_->onConfirmLogoutCurrentAccount();
    for (int free = 0; free <= 2; ++free) {
        SCOPED_TRACE(free);
        boxes.clear();
        {
            FreeDescriptors starved(free);
            ASSERT_TRUE(starved.ok());
            login->click();
        }
        if (free == 0) {
            EXPECT_FALSE(frame_->isLoggedIn()) << "a login without a descriptor for its connection";
        }
        if (frame_->isLoggedIn()) {
            EXPECT_TRUE(boxes.empty());
            frame_->onConfirmLogoutCurrentAccount();
        } else {
            EXPECT_EQ(boxes, std::vector<QString>{failed});
        }
    }
    boxes.clear();
    const int before = lastMessage();
    child<QPushButton>("loginBtn")->click();
    EXPECT_TRUE(frame_->isLoggedIn());
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(testsupport::pumpUntil(
        [&] { return backend().waitForMethod(QStringLiteral("register_device_info"), 50ms, before).has_value(); },
        20s));
}

// A refused login shows its box through the main window, which is the box's parent.
TEST_F(MainFrameWithBackend, RefusedLoginShowsItsBoxOverTheMainWindow) {
    ASSERT_TRUE(CUtils::set_login_account("player01@qq.com"));
    ASSERT_TRUE(CUtils::set_remember_pwd(true));
    ASSERT_TRUE(CUtils::set_auto_login(true));
    ASSERT_TRUE(CUtils::set_login_password("wrong"));
    MainFrameHooks hooks = MainFrameServices::programHooks();
    std::vector<QString> boxes;
    hooks.criticalBox = [&boxes](const QString& title, const QString& text) {
        EXPECT_EQ(title, QStringLiteral("系统提示"));
        boxes.push_back(text);
    };
    CMainFrame refused(nullptr, std::move(hooks));
    EXPECT_FALSE(refused.isLoggedIn());
    EXPECT_EQ(boxes, std::vector<QString>{QStringLiteral("输入的账号或密码错误，错误码：805.")});
}

// The shut-down without a session ends no session: none of a session end's lines is written.
TEST_F(MainFrameWithBackend, ShutDownWithoutASessionWritesNoSessionEndLines) {
    const std::string logFile = world().env->appDir() + "/log/Brindleway_shutdown_test.log";
    Logger::destroyInstance();
    Logger::instance(logFile, true);
    ASSERT_TRUE(CUtils::set_login_account("player01@qq.com"));
    ASSERT_TRUE(CUtils::set_remember_pwd(true));
    ASSERT_TRUE(CUtils::set_auto_login(true));
    ASSERT_TRUE(CUtils::set_login_password(kPassword.toStdString()));
    EXPECT_TRUE(startFrame().isLoggedIn());
    auto countInLog = [&logFile](const std::string& text) {
        const std::string log = testsupport::readFile(logFile);
        size_t n = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            ++n;
        return n;
    };
    const size_t waits = countInLog(",wait for control status sync thread eixt.");
    closeFrame();
    EXPECT_EQ(countInLog(",wait for control status sync thread eixt."), waits);
    EXPECT_EQ(countInLog(",control status sync thread had eixt."), waits);
    Logger::destroyInstance();
}

} // namespace
