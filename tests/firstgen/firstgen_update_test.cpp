// The first-generation version dialog against the testbed backend's update.ini.
#include "app/core/window_messages.h"
#include "app/firstgen/firstgen_update.h"
#include "tests/support/backend_control.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>

namespace {

using namespace testsupport;

// published is the Version written into update.ini; newer says whether the dialog must offer the
// download.
struct VersionCase {
    const char* name;
    const char* published;
    bool newer;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class FirstGenUpdateDialog : public ::testing::TestWithParam<VersionCase> {};

TEST_P(FirstGenUpdateDialog, VersionLineAndButtonFollowTheManifest) {
    const VersionCase& c = GetParam();
    ScopedEnvironment env(0.2);
    BackendProcess backend;
    ASSERT_TRUE(backend.start(env));
    // The manifest is served and the settings written before the widget is built, because
    // versionText is checked right after construction.
    backend.control().putFile("update.ini", QByteArray("[UPDATE]\r\nVersion=") + c.published +
                                                "\r\nURL=" + backend.baseUrl().toUtf8() + "/download/setup.exe\r\n");
    env.writeSettings({{"UPDATE_INI_URL", backend.baseUrl().toStdString() + "/download/update.ini"}});

    QWidget frame;
    // Parented to frame, yet deleted explicitly at the end, before frame goes out of scope.
    auto* dialog = new firstgen::QUpdateWidget(&frame);
    const QString current = QStringLiteral(BRINDLEWAY_VERSION);
    if (c.newer) {
        EXPECT_EQ(dialog->versionText(),
                  current + QStringLiteral(" 最新版本：") + QString::fromUtf8(c.published) + QStringLiteral(" 可更新"));
        EXPECT_TRUE(dialog->downloadButtonVisible());
        auto* bar = dialog->findChild<QProgressBar*>(QStringLiteral("progressBar"));
        auto* button = dialog->findChild<QPushButton*>(QStringLiteral("pushButton"));
        ASSERT_TRUE(bar && button);
        EXPECT_TRUE(bar->isHidden());
        dialog->onUpdate();
        EXPECT_FALSE(bar->isHidden());
        EXPECT_FALSE(button->isEnabled());
        // Progress arrives under this build's message number only.
        dialog->handleMessage(WM_DOWNLOAD_PROGRESS, 50, 100);
        EXPECT_EQ(bar->value(), 0);
        dialog->handleMessage(WM_DOWNLOAD_PROGRESS_FIRSTGEN, 50, 100);
        EXPECT_EQ(bar->value(), 50);
    } else {
        EXPECT_EQ(dialog->versionText(),
                  current + QStringLiteral(" 最新版本：") + current + QStringLiteral(" 无更新."));
        EXPECT_FALSE(dialog->downloadButtonVisible());
    }
    delete dialog; // ends a download that still runs
}

INSTANTIATE_TEST_SUITE_P(Manifests, FirstGenUpdateDialog,
                         ::testing::Values(VersionCase{"Same", BRINDLEWAY_VERSION, false},
                                           VersionCase{"Newer", "9.0.0.0", true}),
                         [](const ::testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

} // namespace
