// A scripted stand-in for the service's SDK client, recording what the service asked of it.
#pragma once

#include "app/service/service_sdk.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Each call appends one line to calls_ through note(); the atomic flags script the outcomes, and
// sessions_ and active_ model the sessions, which tests inspect through calls(), count() and the
// query methods.
class FakeServiceSdk : public IServiceSdk {
public:
    // Script.
    std::atomic<bool> initOk{true};
    // loginAccepted false makes the login call fail; accepted but not loginSucceeds makes it
    // return true while isLoggedIn() stays false.
    std::atomic<bool> loginAccepted{true};
    std::atomic<bool> loginSucceeds{true};
    std::atomic<bool> desktopFails{false};
    std::atomic<bool> soundFails{false};

    // The comma operator records the call first and then returns the scripted result.
    bool init(int) override { return note("init"), initOk.load(); }
    bool createClient(int type, const std::string& folder, const std::string& name) override {
        note("createClient " + std::to_string(type) + " " + folder + " " + name);
        return true;
    }
    bool loginByKpp2pAddress(const std::string& address, const std::string&) override {
        note("login " + address);
        if (loginAccepted && loginSucceeds)
            loggedIn_ = true;
        return loginAccepted;
    }
    void waitLogin(int) override { note("waitLogin"); }
    bool isLoggedIn() override { return loggedIn_; }
    void setLoggedIn(bool v) { loggedIn_ = v; }
    std::string lastErrorDesc() override { return "login refused"; }
    void createSession(int type, ServiceSession& rec) override {
        note("createSession " + std::to_string(type));
        // A scripted failure leaves rec untouched and uses no id.
        if ((type == 0 && desktopFails) || (type == 3 && soundFails))
            return;
        std::lock_guard<std::mutex> lock(m_);
        // Ids come from nextId_, start at 1 and are never reused, so a desktop then a sound
        // request give 1 and 2.
        rec.sessionId = nextId_++;
        // Any type other than 0 gets the "sound-" prefix.
        rec.sessionName = (type == 0 ? "desk-" : "sound-") + std::to_string(rec.sessionId);
        rec.clientAddress = "CLIENT-ADDR";
        rec.sessionType = type;
        // A new session is stored but not active; only setActive() makes it count as connected.
        sessions_[rec.sessionId] = rec;
    }
    void destroyAllSessions() override {
        note("destroyAllSessions");
        std::lock_guard<std::mutex> lock(m_);
        sessions_.clear();
        active_.clear();
    }
    // Records the call; the scripted requests number their sessions in order, the sound session
    // right after its desktop session.
    void destroySessionsUpTo(int id) override {
        note("destroySessionsUpTo " + std::to_string(id));
        std::lock_guard<std::mutex> lock(m_);
        if (!sessions_.count(id))
            return;
        // With desktop 1, sound 2 and desktop 3, destroySessionsUpTo(1) takes last = 2 and erases
        // 1 and 2; the map is ordered, so every id up to last goes, including lower ones. An
        // unknown id erases nothing.
        int last = sessions_.count(id + 1) && sessions_[id + 1].sessionType == 3 ? id + 1 : id;
        for (auto it = sessions_.begin(); it != sessions_.end() && it->first <= last;) {
            active_.erase(it->first);
            it = sessions_.erase(it);
        }
    }
    int activeSessionCount() override {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<int>(active_.size());
    }
    bool isConnectedSession(int id) override {
        std::lock_guard<std::mutex> lock(m_);
        auto it = sessions_.find(id);
        // Only desktop sessions (type 0) that were marked active count as connected.
        return it != sessions_.end() && it->second.sessionType == 0 && active_.count(id);
    }
    void setActive(int id) {
        std::lock_guard<std::mutex> lock(m_);
        active_[id] = true;
    }
    int getSessionConnectType(int id) override {
        std::lock_guard<std::mutex> lock(m_);
        // Any known session reports connect type 3, an unknown one 9.
        return sessions_.count(id) ? 3 : 9;
    }
    std::string getSessionName(int id) override {
        std::lock_guard<std::mutex> lock(m_);
        auto it = sessions_.find(id);
        return it == sessions_.end() ? std::string() : it->second.sessionName;
    }
    void destroyClient() override { note("destroyClient"); }
    void uninitialize() override { note("uninitialize"); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    // Counts recorded calls that start with prefix (rfind at 0), so count("createSession") counts
    // both desktop and sound requests.
    int count(const std::string& prefix) {
        int n = 0;
        // calls() returns a copy taken under the lock, so this loop runs without holding m_.
        for (const auto& c : calls())
            n += c.rfind(prefix, 0) == 0;
        return n;
    }

private:
    void note(const std::string& c) {
        std::lock_guard<std::mutex> lock(m_);
        calls_.push_back(c);
    }
    // Guards calls_, sessions_, active_ and nextId_; the script flags and loggedIn_ are atomics
    // instead.
    std::mutex m_;
    std::vector<std::string> calls_;
    std::map<int, ServiceSession> sessions_;
    std::map<int, bool> active_;
    int nextId_ = 1;
    std::atomic<bool> loggedIn_{false};
};
