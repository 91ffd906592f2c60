#include "app/service/service_rules.h"

#include <cstdio>
#include <openssl/crypto.h>

uint16_t servicePortForThread(uint64_t threadId) {
    auto t = static_cast<uint16_t>(threadId & 0xFFFFu);
    return t >= 30000 ? t : static_cast<uint16_t>(33306);
}

bool isValidGameToken(const std::string& prefix, const std::string& date, const std::string& token) {
    std::string expected = prefix + date;
    if (expected.size() != token.size())
        return false;
    return expected.empty() || CRYPTO_memcmp(expected.data(), token.data(), expected.size()) == 0;
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out;
}
