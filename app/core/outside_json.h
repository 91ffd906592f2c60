// The one way text from outside the process (backend frames, HTTP answers, the service's
// datagrams) becomes a QJsonDocument. Qt 5.15's parser leaks the earlier value of a key that an
// object holds twice when that value is an object or an array, so such a text is refused before
// it reaches the parser.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace Utils {

enum class OutsideJsonShape {
    Plain,        // nothing the parser mishandles
    DuplicateKey, // an object holds a key again after an object or array value under it
    Unbalanced,   // not JSON: brackets, separators or strings do not add up
};

// One pass over the text's structure (values other than strings are not checked: the parser does
// that). Stops at the first duplicate key or structural fault.
OutsideJsonShape outsideJsonShape(const QByteArray& text, int* offset = nullptr);

// QJsonDocument::fromJson for text from outside. A text with such a duplicate key gives a null
// document and the error IllegalValue at the key, as any other text that is not a valid message.
QJsonDocument jsonFromOutside(const QByteArray& text, QJsonParseError* error = nullptr);

} // namespace Utils
