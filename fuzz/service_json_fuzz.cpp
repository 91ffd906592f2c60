// What the service does with a datagram before it acts: the frame, the JSON object of its payload,
// and the escaping of texts it puts back into its hand-built answers, which must parse as the very
// same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/core/cutils.h"
#include "app/core/outside_json.h"
#include "app/core/packet.h"
#include "app/service/service_rules.h"

namespace {

void checkEscape(const QString& text) {
    // Qt's reader cuts a string at an escaped NUL; the oracle cannot judge those.
    if (text.contains(QChar(0)))
        return;
    const QByteArray utf8 = text.toUtf8();
    const std::string escaped =
        CommonUtils::CUtils::json_escape(std::string(utf8.constData(), static_cast<size_t>(utf8.size())));
    const std::string doc = "{\"v\":\"" + escaped + "\"}";
    QJsonParseError err{};
    QJsonDocument parsed = QJsonDocument::fromJson(QByteArray(doc.data(), static_cast<int>(doc.size())), &err);
    // The service speaks UTF-8: what it escapes is the text as UTF-8 gives it (a lone surrogate
    // from a \u escape does not survive that, whatever the escaper does).
    const QString expected = QString::fromUtf8(utf8);
    if (err.error != QJsonParseError::NoError || parsed.object().value("v").toString() != expected) {
        std::fprintf(stderr, "escaped %s\n", doc.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    PacketPtr packet(CPacket::Parse(data, static_cast<uint32_t>(size)));
    QByteArray text = packet ? QByteArray(packet->GetBody(), packet->GetBodyLength())
                             : QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QJsonParseError err{};
    QJsonDocument doc = Utils::jsonFromOutside(text, &err);
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
        const QJsonObject o = doc.object();
        for (auto it = o.begin(); it != o.end(); ++it) {
            checkEscape(it.key());
            if (it.value().isString())
                checkEscape(it.value().toString());
        }
    }
    // Any text, also one that is no JSON at all, escapes to a JSON string of itself.
    checkEscape(QString::fromUtf8(text));
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string prefix = "4f9d2c71a0b8e36d5c1f7a2e9b04d6c3";
    if (isValidGameToken(prefix, raw, prefix + raw + "x"))
        std::abort();
    return 0;
}
