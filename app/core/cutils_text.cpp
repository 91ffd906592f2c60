// The account validators and the text conversions of CommonUtils::CUtils.
#include "app/core/cutils.h"

#include <QRegularExpression>
#include <QTextCodec>

namespace CommonUtils {

namespace {

// True only when the whole text matches, as a validator's "acceptable" state is.
bool wholeMatch(const QRegularExpression& re, const std::string& text) {
    // Empty text is rejected before any matching, so an empty string is never a valid address or
    // number.
    if (text.empty())
        return false;
    // The explicit size means an embedded NUL byte stays in the subject and makes the match fail
    // instead of cutting the text short.
    return re.match(QString::fromUtf8(text.data(), static_cast<int>(text.size()))).hasMatch();
}

QRegularExpression anchored(const char* pattern) {
    // anchoredPattern makes a match count only when it covers the whole subject, from first
    // character to last.
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)));
}

} // namespace

bool CUtils::is_email(const std::string& text) {
    static const QRegularExpression re =
        anchored(R"(^[A-Za-z0-9]+([_\.][A-Za-z0-9]+)*@([A-Za-z0-9\-]+\.)+[A-Za-z]{2,6}$)");
    return wholeMatch(re, text);
}

bool CUtils::is_mobile_number(const std::string& text) {
    // Eleven digits that start with 1. For example, "13812345678" is 1, then "38" from [358][0-9],
    // then the 8 digits "12345678".
    static const QRegularExpression re = anchored(R"(^1([358][0-9]|4[579]|66|7[0135678]|9[89])[0-9]{8}$)");
    return wholeMatch(re, text);
}

std::wstring CUtils::ansi_to_wide(const std::string& text) {
    // The bytes are read as UTF-8, not in a locale code page.
    return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toStdWString();
}

std::string CUtils::wide_to_ansi(const std::wstring& text) {
    QByteArray bytes = QString::fromStdWString(text).toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QByteArray CUtils::to_gb2312(const QString& text) {
    // Without a GB2312 codec the same text comes back as UTF-8 bytes, so callers get different
    // bytes depending on the installed codecs.
    QTextCodec* codec = QTextCodec::codecForName("GB2312");
    return codec ? codec->fromUnicode(text) : text.toUtf8();
}

std::string CUtils::json_escape(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    // Each byte is read as unsigned, so bytes of 0x80 and above pass through unchanged and
    // multibyte UTF-8 characters stay whole.
    for (unsigned char c : utf8) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            // Every control character, line breaks and tabs too, as a \u escape.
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

QString CUtils::json_escape(const QString& text) {
    return QString::fromStdString(json_escape(text.toStdString()));
}

QString CUtils::from_gb2312(const QByteArray& bytes) {
    QTextCodec* codec = QTextCodec::codecForName("GB2312");
    return codec ? codec->toUnicode(bytes) : QString::fromUtf8(bytes);
}

} // namespace CommonUtils
