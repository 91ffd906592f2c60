#include "app/core/outside_json.h"

#include <QHash>
#include <QString>

#include <vector>

namespace Utils {

namespace {

// An open object or array. An object remembers its keys so far, each with whether a value under
// it was an object or an array.
struct Open {
    // True for an object level, false for an array level; only object levels track keys.
    bool object;
    // Key to whether the latest value stored under it was an object or array (true) or a string or
    // scalar (false).
    QHash<QString, bool> keys;
    // The decoded key whose value is being read; readString rewrites it at each new key.
    QString key;
    bool haveKey = false;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isStructural(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',' || c == '"';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the string whose opening quote is at s[i]; returns the index after its closing quote, or
// -1 when it does not end. With `decoded`, the text the parser would compare keys by.
int readString(const char* s, int n, int i, QString* decoded) {
    // Skips the opening quote; s[i] is the first byte of the content.
    ++i;
    int run = i; // start of the raw UTF-8 not yet decoded
    // Appends the raw bytes from run up to end, decoded as UTF-8, so bytes outside escapes are
    // copied in runs rather than one at a time.
    auto flush = [&](int end) {
        if (decoded && end > run)
            decoded->append(QString::fromUtf8(s + run, end - run));
    };
    while (i < n) {
        char c = s[i];
        if (c == '"') {
            flush(i);
            return i + 1;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        // Flushes before the escape so the decoded text keeps its byte order.
        flush(i);
        // A backslash as the last byte leaves the string open.
        if (i + 1 >= n)
            return -1;
        char e = s[i + 1];
        i += 2;
        if (e == 'u' && i + 4 <= n) {
            int v = 0;
            bool ok = true;
            for (int k = 0; k < 4; ++k) {
                int h = hexValue(s[i + k]);
                ok = ok && h >= 0;
                v = v * 16 + (h < 0 ? 0 : h);
            }
            if (ok) {
                i += 4;
                if (decoded)
                    decoded->append(QChar(static_cast<ushort>(v)));
                run = i;
                continue;
            }
        }
        if (decoded) {
            switch (e) {
            case 'b':
                decoded->append(QChar('\b'));
                break;
            case 'f':
                decoded->append(QChar('\f'));
                break;
            case 'n':
                decoded->append(QChar('\n'));
                break;
            case 'r':
                decoded->append(QChar('\r'));
                break;
            case 't':
                decoded->append(QChar('\t'));
                break;
            // Any other escaped byte stands for itself, e.g. \/ gives '/' and \" gives '"'.
            default:
                decoded->append(QChar::fromLatin1(e));
                break;
            }
        }
        // Raw copying resumes just after the escape.
        run = i;
    }
    return -1;
}

} // namespace

OutsideJsonShape outsideJsonShape(const QByteArray& text, int* offset) {
    const char* s = text.constData();
    const int n = text.size();
    int i = 0;
    // Every return goes through here, so *offset is the position where the pass stopped.
    auto result = [&](OutsideJsonShape shape) {
        if (offset)
            *offset = i;
        return shape;
    };
    // The parser skips a byte-order mark before the text.
    if (n >= 3 && static_cast<unsigned char>(s[0]) == 0xEF && static_cast<unsigned char>(s[1]) == 0xBB &&
        static_cast<unsigned char>(s[2]) == 0xBF)
        i = 3;

    std::vector<Open> open;
    // Value follows a colon or the start; KeyOrEnd and ValueOrEnd follow an opening '{' or '[' and
    // also accept an empty close; Key follows a comma in an object; CommaOrEnd follows a complete
    // value.
    enum Expect { Value, KeyOrEnd, Key, Colon, ValueOrEnd, CommaOrEnd } expect = Value;
    bool done = false;
    // A value has ended at the current level: an object notes it under its key.
    auto valueEnded = [&](bool container) -> bool {
        if (open.empty()) {
            done = true;
            return true;
        }
        Open& top = open.back();
        expect = CommaOrEnd;
        if (!top.object)
            return true;
        // A repeat after a string or scalar only records the new kind, so {"a":1,"a":{}} passes; a
        // repeat after an object or array fails, so {"a":{},"a":1} gives DuplicateKey.
        auto it = top.keys.find(top.key);
        if (it == top.keys.end()) {
            top.keys.insert(top.key, container);
            return true;
        }
        if (it.value())
            return false;
        it.value() = container;
        return true;
    };

    while (true) {
        while (i < n && isSpace(s[i]))
            ++i;
        // After the top-level value only whitespace may follow, e.g. "{} x" gives Unbalanced with
        // the offset at x.
        if (done)
            return result(i == n ? OutsideJsonShape::Plain : OutsideJsonShape::Unbalanced);
        if (i >= n)
            return result(OutsideJsonShape::Unbalanced);
        const char c = s[i];
        switch (expect) {
        case Value:
        case ValueOrEnd:
            // Only right after '[' may ']' close the array; "[1,]" reaches ']' in state Value and
            // gives Unbalanced.
            if (c == ']' && expect == ValueOrEnd) {
                open.pop_back();
                ++i;
                if (!valueEnded(true))
                    return result(OutsideJsonShape::DuplicateKey);
            } else if (c == '{' || c == '[') {
                open.push_back(Open{c == '{', {}, {}, false});
                expect = c == '{' ? KeyOrEnd : ValueOrEnd;
                ++i;
            } else if (c == '"') {
                // A string value is not decoded: only its end matters.
                int end = readString(s, n, i, nullptr);
                if (end < 0)
                    return result(OutsideJsonShape::Unbalanced);
                const int at = i;
                i = end;
                if (!valueEnded(false)) {
                    i = at;
                    return result(OutsideJsonShape::DuplicateKey);
                }
            } else if (!isStructural(c)) {
                // Numbers, literals and any other bare text are read as a run up to a structural
                // byte or whitespace; checking them is left to the parser.
                const int at = i;
                while (i < n && !isStructural(s[i]) && !isSpace(s[i]))
                    ++i;
                if (!valueEnded(false)) {
                    i = at;
                    return result(OutsideJsonShape::DuplicateKey);
                }
            } else {
                return result(OutsideJsonShape::Unbalanced);
            }
            break;
        case KeyOrEnd:
        case Key:
            // Only right after '{' may '}' close the object, so {"a":1,} is Unbalanced.
            if (c == '}' && expect == KeyOrEnd) {
                open.pop_back();
                ++i;
                if (!valueEnded(true))
                    return result(OutsideJsonShape::DuplicateKey);
            } else if (c == '"') {
                // open is non-empty here, since KeyOrEnd and Key are set only inside an object.
                Open& top = open.back();
                top.key.clear();
                int end = readString(s, n, i, &top.key);
                if (end < 0)
                    return result(OutsideJsonShape::Unbalanced);
                i = end;
                expect = Colon;
            } else {
                return result(OutsideJsonShape::Unbalanced);
            }
            break;
        case Colon:
            if (c != ':')
                return result(OutsideJsonShape::Unbalanced);
            ++i;
            expect = Value;
            break;
        case CommaOrEnd: {
            // CommaOrEnd is set only by valueEnded with a level open, so back() is valid.
            const bool object = open.back().object;
            if (c == ',') {
                ++i;
                expect = object ? Key : Value;
            } else if (c == (object ? '}' : ']')) {
                open.pop_back();
                ++i;
                if (!valueEnded(true))
                    return result(OutsideJsonShape::DuplicateKey);
            } else {
                return result(OutsideJsonShape::Unbalanced);
            }
            break;
        }
        }
    }
}

QJsonDocument jsonFromOutside(const QByteArray& text, QJsonParseError* error) {
    int at = 0;
    // A text that does not add up is left to the parser: it stops at the fault, before it could
    // close an object that holds a duplicate key the pass above has not seen.
    if (outsideJsonShape(text, &at) == OutsideJsonShape::DuplicateKey) {
        if (error) {
            // For a repeated string or scalar the offset is where that value starts; for a
            // repeated object or array it is just after its closing bracket.
            error->offset = at;
            error->error = QJsonParseError::IllegalValue;
        }
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(text, error);
}

} // namespace Utils
