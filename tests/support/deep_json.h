#pragma once

#include <QByteArray>

namespace testsupport {

// About the deepest nesting a 1 MiB answer can hold: "[[[...]]]" of 200,000 levels is 400 KB.
inline constexpr int kHostileJsonDepth = 200000;

// `levels` arrays, one inside the other.
inline QByteArray nestedArrays(int levels) {
    return QByteArray(levels, '[') + QByteArray(levels, ']');
}

// `levels` objects, each the member "a" of the one around it.
inline QByteArray nestedObjects(int levels) {
    QByteArray text;
    text.reserve(levels * 6);
    for (int i = 0; i < levels; ++i)
        text += "{\"a\":";
    text += "0";
    text += QByteArray(levels, '}');
    return text;
}

} // namespace testsupport
