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
    // Standard or URL-safe alphabet, trailing "=" optional, white space (Unicode's too) ignored.
    Lenient,
    // Standard alphabet only, length a multiple of four, "=" only as the final padding.
    Strict,
};

// Values of the Base64 characters: 0-63, or kSpace, kPad, kUrlSafe (+ the value), kInvalid.
inline constexpr signed char kInvalid = -1;
inline constexpr signed char kSpace = -2;
inline constexpr signed char kPad = -3;
inline constexpr signed char kUrlSafe = 64;

struct Alphabet {
    signed char value[128];
    constexpr Alphabet() : value() {
        for (signed char& v : value)
            v = kInvalid;
        for (int c = 'A'; c <= 'Z'; ++c)
            value[c] = static_cast<signed char>(c - 'A');
        for (int c = 'a'; c <= 'z'; ++c)
            value[c] = static_cast<signed char>(c - 'a' + 26);
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<signed char>(c - '0' + 52);
        value[int('+')] = 62;
        value[int('/')] = 63;
        value[int('-')] = kUrlSafe + 62;
        value[int('_')] = kUrlSafe + 63;
        value[int('=')] = kPad;
        for (char c : {' ', '\t', '\n', '\r', '\f', '\v'})
            value[int(c)] = kSpace;
    }
};
inline constexpr Alphabet kAlphabet;

inline std::optional<QByteArray> decode(QStringView text, Mode mode) {
    QByteArray out(text.size() * 3 / 4 + 3, Qt::Uninitialized);
    char* write = out.data();
    quint32 buffer = 0;
    int bits = 0;
    qsizetype symbols = 0; // data characters seen
    qsizetype padding = 0; // "=" seen (all must follow the data)
    const bool lenient = mode == Mode::Lenient;
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (c >= 128) {
            // No-break space, line separator, ideographic space ... are white space too.
            if (lenient && qc.isSpace())
                continue;
            return std::nullopt;
        }
        int value = kAlphabet.value[c];
        if (value == kSpace) {
            if (lenient)
                continue;
            return std::nullopt;
        }
        if (value == kPad) {
            ++padding;
            continue;
        }
        if (value == kInvalid || padding > 0)
            return std::nullopt; // a foreign character, or data after padding
        if (value >= kUrlSafe) {
            if (!lenient)
                return std::nullopt;
            value -= kUrlSafe;
        }
        ++symbols;
        buffer = (buffer << 6) | quint32(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *write++ = char((buffer >> bits) & 0xFF);
        }
    }
    out.truncate(write - out.constData());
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
