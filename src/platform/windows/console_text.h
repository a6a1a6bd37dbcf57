#pragma once

#include <QByteArray>
#include <QString>

// Text that console tools (PowerShell, schtasks, route) write to their output and error streams.
// On Windows they write in the console's OEM code page (866 on Russian systems), not in the
// ANSI code page that the local 8-bit conversion uses, so error messages in Russian would come
// out garbled.

inline constexpr unsigned kUtf8CodePage = 65001;
inline constexpr unsigned kCyrillicDosCodePage = 866;

// The OEM code page on Windows; UTF-8 elsewhere.
unsigned consoleCodePage();

// `bytes` in `codePage`: UTF-8 and 866 are decoded here on every system; other code pages by
// Windows itself (elsewhere as the local 8-bit encoding).
QString decodeConsoleText(const QByteArray& bytes, unsigned codePage = consoleCodePage());
