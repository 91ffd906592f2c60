// Fakes and helpers of the window tests: an in-memory login store, a recording server sender,
// and a wait that keeps the Qt event loop turning.
#pragma once

#include "app/client/loginstore.h"
#include "app/client/serversender.h"
#include "app/core/settings.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace uitest {

// The time scale every window test uses (timers of minutes become milliseconds).
constexpr double kTimeScale = 0.001;

// Checks the condition before the deadline, so a condition that already holds returns true even
// with a zero timeout. Otherwise each round runs pending events for up to 20 ms, runs deferred
// deletes and sleeps 5 ms, and it returns false once the deadline passes.
inline bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // deleteLater() of a closed window is not run by processEvents at this level.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The condition never holds, so this always runs events for the whole duration, and the false
// result is dropped.
inline void pumpFor(std::chrono::milliseconds d) {
    pumpUntil([] { return false; }, d);
}

// The store holds only a pointer to State and does not own it. The State must outlive the store,
// and the test reads and presets it directly.
struct FakeLoginStore : ILoginStore {
    struct State {
        bool exists = true;
        QString account, password, guid;
        bool autoLogin = false, rememberPwd = false, bootStart = false;
        bool failBootStart = false, failAutoLogin = false;
        // Each setter except set_client_guid appends "key=value" here in call order, e.g.
        // set_auto_login(true) adds "autoLogin=1".
        std::vector<std::string> writes;
    };
    explicit FakeLoginStore(State* s) : s(s) {}
    bool configExists() override { return s->exists; }
    QString get_login_account() override { return s->account; }
    QString get_login_password() override { return s->password; }
    bool get_auto_login() override { return s->autoLogin; }
    bool get_remember_pwd() override { return s->rememberPwd; }
    bool set_login_account(const QString& a) override {
        s->writes.push_back("account=" + a.toStdString());
        s->account = a;
        return true;
    }
    bool set_login_password(const QString& p) override {
        s->writes.push_back("password=" + p.toStdString());
        s->password = p;
        return true;
    }
    bool set_auto_login(bool on) override {
        // The write is logged before the failure check. With failAutoLogin set,
        // set_auto_login(true) still appends "autoLogin=1" but returns false and leaves autoLogin
        // unchanged.
        s->writes.push_back(std::string("autoLogin=") + (on ? "1" : "0"));
        if (s->failAutoLogin)
            return false;
        s->autoLogin = on;
        return true;
    }
    bool set_remember_pwd(bool on) override {
        s->writes.push_back(std::string("rememberPwd=") + (on ? "1" : "0"));
        s->rememberPwd = on;
        return true;
    }
    // The path argument is ignored: one flag answers for every path.
    bool is_boot_start(const QString&) override { return s->bootStart; }
    bool set_boot_start(const QString&, bool on) override {
        s->writes.push_back(std::string("bootStart=") + (on ? "1" : "0"));
        // As with automatic login, a forced failure still appears in writes.
        if (s->failBootStart)
            return false;
        s->bootStart = on;
        return true;
    }
    QString get_client_guid() override { return s->guid; }
    bool set_client_guid(const QString& g) override {
        s->guid = g;
        return true;
    }
    State* s;
};

struct SentText {
    uint32_t type;
    QString text;
    // Text that is not a JSON object gives an empty object.
    QJsonObject json() const { return QJsonDocument::fromJson(text.toUtf8()).object(); }
};

struct RecordingSender : IServerSender {
    // Every call is kept in order, so a test can check both count and sequence.
    void sendServerText(uint32_t type, const QString& text) override { sent.push_back({type, text}); }
    void feedbackRequest(int verify, const QString& link, const QString& desk, const QString& sound) override {
        feedback.push_back({verify, link, desk, sound});
    }
    // Returns copies of the matching entries in the order they were sent.
    std::vector<SentText> ofType(uint32_t type) const {
        std::vector<SentText> out;
        for (const SentText& s : sent)
            if (s.type == type)
                out.push_back(s);
        return out;
    }
    struct Feedback {
        int verify;
        QString link, desk, sound;
    };
    std::vector<SentText> sent;
    std::vector<Feedback> feedback;
};

} // namespace uitest
