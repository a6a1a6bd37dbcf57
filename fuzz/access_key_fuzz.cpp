// Access keys arrive from the clipboard, the login and trial answers and "lumi://add/" links.
// Whatever the text, the parser must not crash, and anything it accepts must be a key code
// that parses to itself.
#include "core/access_key.h"

#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<QString> code = parseAccessKey(text);
    if (!code)
        return 0;
    if (!isKeyCode(*code) || parseAccessKey(*code) != code)
        __builtin_trap();
    if (maskKey(*code).right(4) != code->right(4))
        __builtin_trap();
    return 0;
}
