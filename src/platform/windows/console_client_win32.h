#pragma once

// The Windows side of the console client: finding the running program's pipe, checking who
// serves it, the exchange and the console output. Plain Win32 with no Qt.
#include "platform/windows/console_client.h"

#include <chrono>
#include <string>
#include <vector>

namespace cli {

// The program's data folder as the program itself names it: %LOCALAPPDATA% + "/Lumivor",
// with forward slashes.
std::string dataFolder();

// The control channel's pipe name for `dataFolder` (UTF-8, forward slashes):
// "lumivor-control-" and the first 16 hex digits of the SHA-256 of the folder's path.
std::wstring controlPipeName(const std::string& dataFolder);

// "lumivor.exe" in the folder of this process's own program: the only server it believes.
std::wstring installedProgram();

struct Exchange {
    std::wstring pipeName;                         // without "\\.\pipe\"
    std::wstring expectedServer;                   // the program image the server process must run
    std::chrono::milliseconds connectWindow{1000}; // how long to retry a missing pipe
    std::chrono::milliseconds connectWait{2000};   // how long to wait for a busy pipe
};

// Sends `request` and returns what to print and the exit code: the program's reply, or the
// client's own message ("Q-VPN не запущен" with 1, "Q-VPN не ответил" with 3, a pipe served
// by another program with 3).
Reply send(const Exchange& exchange, const Request& request);

// Writes UTF-8 `text` to `stream` (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE) with control
// characters removed and a final line feed: as UTF-16 to a console, as UTF-8 bytes to a file
// or pipe. Nothing for empty text.
void print(unsigned long stream, const std::string& text);

// The whole client: arguments (without the program name, UTF-8) to exit code.
int run(const std::vector<std::string>& arguments, const Exchange& exchange);

// UTF-16 to UTF-8 and back.
std::string utf8(const std::wstring& text);
std::wstring wide(const std::string& text);

} // namespace cli
