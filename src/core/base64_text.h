#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringView>
#include <optional>

// Base64 and strict UTF-8 decoding for texts that come from outside (subscription bodies,
// routing links). Every malformed input gives none; nothing is guessed or replaced.
namespace base64text {

enum class Mode {
    // Standard or URL-safe alphabet, trailing "=" optional, white space ignored.
    Lenient,
    // Standard alphabet only, length a multiple of four, "=" only as the final padding.
    Strict,
};

inline int sextet(char16_t c, Mode mode) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (mode == Mode::Lenient) {
        if (c == '-')
            return 62;
        if (c == '_')
            return 63;
    }
    return -1;
}

inline bool isSpace(char16_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::optional<QByteArray> decode(QStringView text, Mode mode) {
    QByteArray out;
    out.reserve(text.size() * 3 / 4 + 3);
    quint32 buffer = 0;
    int bits = 0;
    qsizetype symbols = 0; // data characters seen
    qsizetype padding = 0; // "=" seen (all must follow the data)
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (mode == Mode::Lenient && isSpace(c))
            continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0)
            return std::nullopt; // data after padding
        const int value = sextet(c, mode);
        if (value < 0)
            return std::nullopt;
        ++symbols;
        buffer = (buffer << 6) | quint32(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(char((buffer >> bits) & 0xFF));
        }
    }
    const qsizetype rest = symbols % 4;
    if (rest == 1)
        return std::nullopt; // a single character cannot carry a byte
    const qsizetype neededPadding = rest == 0 ? 0 : 4 - rest;
    if (padding > 2)
        return std::nullopt;
    if (padding > 0 && padding != neededPadding)
        return std::nullopt;
    if (mode == Mode::Strict && padding != neededPadding)
        return std::nullopt;
    return out;
}

// Bytes as UTF-8; none when a sequence is malformed.
inline std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace base64text
