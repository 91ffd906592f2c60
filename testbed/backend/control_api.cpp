/*
 * Registers the control routes on the HTTP library's server. Each handler reads its JSON body or
 * query parameters, turns them into calls on the WebServices or CommServer it was given, and
 * answers with a compact JSON object. Both services are captured by reference, so they must
 * outlive the server's request handling; the Ports value is copied into its handler. Bad input
 * mostly falls back to defaults: a body that is not a JSON object reads as empty, and only unknown
 * mode, delivery, kind or file names answer 400. The TCP routes build frames with makeFrame and
 * leave writing and waiting to CommServer.
 */
#include "testbed/backend/control_api.h"

#include "app/core/packet_types.h"
#include "testbed/backend/comm_server.h"
#include "testbed/backend/web_services.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <httplib.h>

namespace backend {

namespace {

// Long polls are capped so a forgotten wait cannot hold a control thread for good.
constexpr int kMaxWaitMs = 120000;

// Status defaults to 200; every answer, errors included, is a compact JSON body.
void reply(httplib::Response& res, const QJsonObject& o, int status = 200) {
    res.status = status;
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

// Errors share one shape, ok false with the reason and status 400, which handlers return straight
// out of the lambda.
void fail(httplib::Response& res, const QString& why) {
    reply(res, QJsonObject{{"ok", false}, {"error", why}}, 400);
}

// A body that is not valid JSON, or is a JSON array, yields an empty object, so every field read
// from it takes the fallback named at the call.
QJsonObject bodyOf(const httplib::Request& req) {
    return QJsonDocument::fromJson(QByteArray(req.body.data(), static_cast<int>(req.body.size()))).object();
}

// A missing parameter gives the fallback, but one that is present and not a number gives 0 through
// atoi: "since=abc" reads as 0, not as the fallback.
int intParam(const httplib::Request& req, const char* name, int fallback) {
    if (!req.has_param(name))
        return fallback;
    return std::atoi(req.get_param_value(name).c_str());
}

// An absent or empty delivery means Normal, so callers need not name it; any other unknown word is
// refused rather than taken as Normal.
bool parseDelivery(const QString& text, Delivery& out) {
    if (text.isEmpty() || text == "normal")
        out = Delivery::Normal;
    else if (text == "joined")
        out = Delivery::Joined;
    else if (text == "split")
        out = Delivery::Split;
    else
        return false;
    return true;
}

// Base64 wins when both keys are present; otherwise the text goes out as its UTF-8 bytes, and a
// frame with neither key has an empty payload.
QByteArray payloadOf(const QJsonObject& f) {
    if (f.contains("base64"))
        return QByteArray::fromBase64(f.value("base64").toString().toLatin1());
    return f.value("text").toString().toUtf8();
}

} // namespace

void installControl(httplib::Server& server, WebServices& web, CommServer& comm, const Ports& ports) {
    // The ports are copied into the handler, so it answers the values fixed when the routes were
    // installed.
    server.Get("/ports", [ports](const httplib::Request&, httplib::Response& res) {
        reply(res, QJsonObject{{"http", ports.http}, {"tcp", ports.tcp}, {"control", ports.control}});
    });
    server.Post("/accounts", [&web](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        // Missing fields go through as empty strings; nothing is checked here.
        web.addAccount(b.value("account").toString(), b.value("password").toString(), b.value("cnMaster").toString());
        reply(res, QJsonObject{{"ok", true}});
    });
    server.Post("/login/mode", [&web](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        // A missing delay_ms is passed as 0; only an unknown mode name fails the call.
        if (!web.setLoginMode(b.value("mode").toString(), b.value("delay_ms").toInt()))
            return fail(res, "unknown login mode");
        reply(res, QJsonObject{{"ok", true}});
    });
    server.Post("/serverinfo/mode", [&web](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        if (!web.setServerInfoMode(b.value("mode").toString(), b.value("delay_ms").toInt()))
            return fail(res, "unknown server information mode");
        reply(res, QJsonObject{{"ok", true}});
    });
    server.Post("/serverinfo/config", [&web, &comm](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        if (b.contains("signal_ip") || b.contains("signal_port"))
            web.setSignalServer(b.value("signal_ip").toString("127.0.0.1"), b.value("signal_port").toInt(comm.port()));
        // The relay port falls back to 4118, the same default the command line uses.
        if (b.contains("p2p_host") || b.contains("p2p_port"))
            web.setRelay(b.value("p2p_host").toString("127.0.0.1"), b.value("p2p_port").toInt(4118));
        if (b.contains("salt"))
            web.setSalt(b.value("salt").toString().toStdString());
        reply(res, QJsonObject{{"ok", true}});
    });
    server.Post("/download/mode", [&web](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        // An absent cut_at is passed on as -1, not 0.
        if (!web.setDownloadMode(b.value("mode").toString(), b.value("delay_ms").toInt(), b.value("cut_at").toInt(-1)))
            return fail(res, "unknown download mode");
        reply(res, QJsonObject{{"ok", true}});
    });
    server.Post("/files", [&web](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        QString name = b.value("name").toString();
        // Empty names and any name containing '/' are refused before the content is decoded.
        if (name.isEmpty() || name.contains('/'))
            return fail(res, "bad file name");
        web.putFile(name, QByteArray::fromBase64(b.value("content_base64").toString().toLatin1()));
        reply(res, QJsonObject{{"ok", true}});
    });
    server.Get("/http/requests", [&web](const httplib::Request& req, httplib::Response& res) {
        // since defaults to 0 when the query lacks it.
        reply(res, QJsonObject{{"requests", web.requests(intParam(req, "since", 0))}});
    });

    server.Get("/tcp/state", [&comm](const httplib::Request&, httplib::Response& res) { reply(res, comm.state()); });
    server.Get("/tcp/messages", [&comm](const httplib::Request& req, httplib::Response& res) {
        QJsonArray list;
        for (const ReceivedMessage& m : comm.messages(intParam(req, "since", 0)))
            list.append(m.toJson());
        reply(res, QJsonObject{{"messages", list}});
    });
    server.Get("/tcp/wait", [&comm](const httplib::Request& req, httplib::Response& res) {
        // An absent method becomes an empty string, so a wait by type alone needs only the type
        // parameter.
        QString method = QString::fromStdString(req.has_param("method") ? req.get_param_value("method") : "");
        uint32_t type = static_cast<uint32_t>(intParam(req, "type", 0));
        // The cap applies only from above; with no timeout_ms the wait is 5 s.
        int timeout = std::min(intParam(req, "timeout_ms", 5000), kMaxWaitMs);
        ReceivedMessage m;
        // The handler blocks in waitFor until a match or the time-out, holding one control worker
        // for that long; after defaults to 0.
        if (!comm.waitFor(method, type, intParam(req, "after", 0), timeout, m))
            return reply(res, QJsonObject{{"found", false}});
        reply(res, QJsonObject{{"found", true}, {"message", m.toJson()}});
    });
    server.Get("/tcp/wait_accepted", [&comm](const httplib::Request& req, httplib::Response& res) {
        // count defaults to 1, which waits for the first connection since start.
        bool ok = comm.waitAccepted(intParam(req, "count", 1), std::min(intParam(req, "timeout_ms", 5000), kMaxWaitMs));
        // The state is read after the wait whether it succeeded or not, so the caller sees the
        // counts either way, with found added.
        QJsonObject state = comm.state();
        state["found"] = ok;
        reply(res, state);
    });
    server.Post("/tcp/send", [&comm](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        Delivery delivery;
        if (!parseDelivery(b.value("delivery").toString(), delivery))
            return fail(res, "unknown delivery");
        std::vector<QByteArray> frames;
        // A missing or non-array frames field gives an empty list, which is passed to send as it
        // is.
        for (const QJsonValue& v : b.value("frames").toArray()) {
            QJsonObject f = v.toObject();
            // JSON numbers are doubles, so the type is read as one and cast; an absent type
            // becomes 0.
            frames.push_back(makeFrame(static_cast<uint32_t>(f.value("type").toDouble()), payloadOf(f)));
        }
        // split_at and pause_ms default to 0 when absent.
        bool ok = comm.send(frames, delivery, b.value("split_at").toInt(), b.value("pause_ms").toInt());
        reply(res, QJsonObject{{"ok", ok}});
    });
    // Any bytes at all, as one piece of the stream (broken headers included).
    server.Post("/tcp/raw", [&comm](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        Delivery delivery;
        if (!parseDelivery(b.value("delivery").toString(), delivery))
            return fail(res, "unknown delivery");
        // The decoded bytes are a single element, so Joined writes them just as Normal does, and
        // Split cuts this one piece at split_at.
        QByteArray bytes = QByteArray::fromBase64(b.value("bytes_base64").toString().toLatin1());
        bool ok = comm.send({bytes}, delivery, b.value("split_at").toInt(), b.value("pause_ms").toInt());
        reply(res, QJsonObject{{"ok", ok}});
    });
    // A frame longer than any reader accepts: a JSON text padded to `size` bytes in all.
    server.Post("/tcp/oversize", [&comm](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        // The size counts the whole frame, header included, and is never taken below 64 bytes.
        int size = std::max(b.value("size").toInt(2048), 64);
        QByteArray text =
            R"({"device_sn":")" + comm.deviceSn().toUtf8() + R"(","qvid":")" + comm.qvid().toUtf8() + R"(","pad":")";
        // The pad fills what the 8-byte header, the prefix and the closing two characters leave:
        // with size 2048 and a 60-byte prefix it adds 2048 - 8 - 60 - 2 = 1978 'x', giving 2040
        // bytes of text and a 2048-byte frame. A prefix too long for the size gets no pad and the
        // frame comes out larger than asked.
        text.append(QByteArray(std::max(0, size - 8 - text.size() - 2), 'x'));
        text.append("\"}");
        // Without a type the frame goes out as a remote-control request.
        uint32_t type = static_cast<uint32_t>(b.value("type").toDouble(PKT_REQUEST_REMOTECONTROL));
        bool ok = comm.send({makeFrame(type, text)}, Delivery::Normal, 0, 0);
        // The size answered is the real frame length, which exceeds the request when the pad was
        // clamped to zero.
        reply(res, QJsonObject{{"ok", ok}, {"size", text.size() + 8}});
    });
    // The request, answered with the index of the last message before it ("after") and the
    // monotonic time of its write ("sent_ns"); with "wait_feedback_ms" the call also waits for the
    // feedback_request that follows, so one exchange times the client's whole answer.
    server.Post("/tcp/request_remotecontrol", [&comm](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        Delivery delivery;
        if (!parseDelivery(b.value("delivery").toString(), delivery))
            return fail(res, "unknown delivery");
        // Either field may be given; otherwise the server's own device_sn and qvid fill them.
        QJsonObject msg{{"device_sn", b.value("device_sn").toString(comm.deviceSn())},
                        {"qvid", b.value("qvid").toString(comm.qvid())}};
        QByteArray text = QJsonDocument(msg).toJson(QJsonDocument::Compact);
        int mark = 0;
        long long sentNs = 0;
        bool ok = comm.send({makeFrame(PKT_REQUEST_REMOTECONTROL, text)}, delivery, b.value("split_at").toInt(),
                            b.value("pause_ms").toInt(), &mark, &sentNs);
        QJsonObject out{
            {"ok", ok}, {"text", QString::fromUtf8(text)}, {"after", mark}, {"sent_ns", static_cast<double>(sentNs)}};
        // Absent, zero or negative means no wait, as only waitMs > 0 waits.
        int waitMs = std::min(b.value("wait_feedback_ms").toInt(0), kMaxWaitMs);
        if (ok && waitMs > 0) {
            ReceivedMessage m;
            // Waiting after mark means only a feedback_request received after this request was
            // written can match, never an earlier one; type 0 makes the method the test.
            bool found = comm.waitFor(QStringLiteral("feedback_request"), 0, mark, waitMs, m);
            out["found"] = found;
            if (found)
                out["message"] = m.toJson();
        }
        reply(res, out);
    });
    server.Post("/tcp/shortkey", [&comm](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        // cmd is 0 when absent.
        QJsonObject msg{{"device_sn", b.value("device_sn").toString(comm.deviceSn())}, {"cmd", b.value("cmd").toInt()}};
        // duration is added only when asked for, so the message can be sent with or without that
        // key.
        if (b.contains("duration"))
            msg["duration"] = b.value("duration").toInt();
        QByteArray text = QJsonDocument(msg).toJson(QJsonDocument::Compact);
        bool ok = comm.send({makeFrame(PKT_SHORTKEY_COMMAND, text)}, Delivery::Normal, 0, 0);
        reply(res, QJsonObject{{"ok", ok}, {"text", QString::fromUtf8(text)}});
    });
    // Short-cut commands ("kind" "shortkey", the default) or remote-control requests ("request"),
    // for another device unless `device_sn` says otherwise, at `rate` frames a second to the newest
    // connection, which is read no more unless `read` is true.
    server.Post("/tcp/flood", [&comm](const httplib::Request& req, httplib::Response& res) {
        QJsonObject b = bodyOf(req);
        // kind defaults to shortkey, the kind whose type is set just below.
        const QString kind = b.value("kind").toString(QStringLiteral("shortkey"));
        QJsonObject msg{
            {"device_sn", b.value("device_sn").toString(QStringLiteral("00000000000000000000000000000000"))}};
        uint32_t type = PKT_SHORTKEY_COMMAND;
        if (kind == QLatin1String("shortkey")) {
            // A flood's cmd defaults to 1, unlike /tcp/shortkey, where it defaults to 0.
            msg["cmd"] = b.value("cmd").toInt(1);
        } else if (kind == QLatin1String("request")) {
            msg["qvid"] = b.value("qvid").toString(comm.qvid());
            type = PKT_REQUEST_REMOTECONTROL;
        } else {
            return fail(res, "unknown flood kind");
        }
        QByteArray text = QJsonDocument(msg).toJson(QJsonDocument::Compact);
        // rate 0 sends frames as fast as the connection takes them; read defaults to false, which
        // leaves the flooded connection unread.
        bool ok = comm.startFlood(makeFrame(type, text), b.value("rate").toInt(0), b.value("read").toBool(false));
        reply(res, QJsonObject{{"ok", ok}, {"text", QString::fromUtf8(text)}});
    });
    server.Post("/tcp/flood/stop", [&comm](const httplib::Request&, httplib::Response& res) {
        comm.stopFlood();
        // Answers the flood counters as state() reports them after the stop, with ok added.
        QJsonObject out = comm.state().value("flood").toObject();
        out["ok"] = true;
        reply(res, out);
    });
    server.Post("/tcp/close", [&comm](const httplib::Request&, httplib::Response& res) {
        comm.closeAll(false);
        reply(res, QJsonObject{{"ok", true}});
    });
    server.Post("/tcp/reset", [&comm](const httplib::Request&, httplib::Response& res) {
        comm.closeAll(true);
        reply(res, QJsonObject{{"ok", true}});
    });
    server.Post("/tcp/refuse", [&comm](const httplib::Request&, httplib::Response& res) {
        // Listening stops before the connections close, so a reconnect the close prompts meets no
        // listener.
        comm.refuse();
        comm.closeAll(false);
        reply(res, QJsonObject{{"ok", true}});
    });
    server.Post("/tcp/resume", [&comm](const httplib::Request&, httplib::Response& res) {
        // ok is false when the port cannot be listened on again.
        reply(res, QJsonObject{{"ok", comm.resume()}});
    });
}

} // namespace backend
