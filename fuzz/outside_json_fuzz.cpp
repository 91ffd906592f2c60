// Text from outside on its way to a JSON document: a text the structure pass refuses gives an
// invalid message without reaching the parser; a text it finds unbalanced is one the parser
// refuses too; every other text gets the parser's own result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QJsonDocument>

#include "app/core/outside_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    int at = -1;
    const Utils::OutsideJsonShape shape = Utils::outsideJsonShape(text, &at);
    if (at < 0 || at > text.size()) {
        std::fprintf(stderr, "offset %d outside the text\n", at);
        std::abort();
    }
    QJsonParseError err{};
    const QJsonDocument doc = Utils::jsonFromOutside(text, &err);
    switch (shape) {
    case Utils::OutsideJsonShape::DuplicateKey:
        if (!doc.isNull() || err.error != QJsonParseError::IllegalValue || err.offset != at) {
            std::fprintf(stderr, "a refused text came through\n");
            std::abort();
        }
        break;
    case Utils::OutsideJsonShape::Unbalanced:
        if (err.error == QJsonParseError::NoError) {
            std::fprintf(stderr, "the parser took a text the structure pass found unbalanced\n");
            std::abort();
        }
        break;
    case Utils::OutsideJsonShape::Plain:
        break;
    }
    return 0;
}
