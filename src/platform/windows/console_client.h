#pragma once

// The Windows console client, lumivor-cli.exe: the command line of the running program for the
// user who started it, without the elevation the program itself asks for. Plain C++ with no
// Qt; it speaks the control channel's wire form (one JSON line each way) and ends with the
// same exit codes as the program's own command line (src/app/command_line.h).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cli {

namespace exitcode {
inline constexpr int done = 0;
inline constexpr int noInstance = 1;
inline constexpr int usage = 2;
inline constexpr int failed = 3;
} // namespace exitcode

struct Request {
    std::string command; // UTF-8
    std::vector<std::string> arguments;
};

struct Reply {
    int exitCode = exitcode::done;
    std::string output; // UTF-8, for standard output
    std::string error;  // UTF-8, for standard error
};

// The request the arguments (after the program name) ask for, or the usage problem in words.
struct Parsed {
    std::optional<Request> request;
    std::string problem;
};
Parsed parseArguments(const std::vector<std::string>& arguments);

std::string usageText();

// How long to wait for the answer to `command`: a connection attempt and a latency test take
// as long as their own time limits allow.
std::chrono::milliseconds replyWaitFor(const std::string& command);

std::string encodeRequest(const Request& request);
// The reply in the first line of `received`; none when there is no whole, valid line.
std::optional<Reply> decodeReply(const std::string& received);

// `text` (UTF-8) made safe for a terminal: control characters (C0 but line feed and tab, DEL,
// C1) removed, invalid UTF-8 replaced by U+FFFD.
std::string printable(const std::string& text);

} // namespace cli
