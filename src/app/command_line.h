#pragma once

#include "platform/control_channel.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdio>

// What the program was asked to do by its arguments: open the window (optionally minimised,
// as the logon task starts it), or send one command to the running instance.
struct CommandLine {
    enum class Mode { window, command, help, version, usageError };
    Mode mode = Mode::window;
    bool autostart = false;
    ControlRequest request; // for Mode::command
    QString problem;        // for Mode::usageError
};

// The commands: status [--json], connect, disconnect, select ID, ping, refresh, quit.
// Arguments that begin with "-" before any command are options: "--autostart" for the window
// start, "--help" (or "-h") and "--version"; any other is a usage error.
CommandLine parseCommandLine(const QStringList& arguments);

// The line "--version" prints: "Q-VPN <version>".
QString versionText();

// `text` as the command line prints it: control characters other than line feeds and tabs
// (a server's name may carry terminal escapes) become "\uXXXX", which is also how JSON writes
// them, so a printed JSON document stays valid and means the same.
QString printableText(const QString& text);

// Writes `text` (made printable) to `stream`, ending with a line feed.
void printText(FILE* stream, const QString& text);

// Checks a request's arguments as the running instance receives them; empty when fine.
QString usageProblem(const ControlRequest& request);

// The usage text printed with exit code 2.
QString usageText();

// Exit codes of the command line.
namespace exitcode {
inline constexpr int done = 0;
inline constexpr int noInstance = 1;
inline constexpr int usage = 2;
inline constexpr int failed = 3;
} // namespace exitcode

// How long the command line waits for the running instance's answer to `command`: a
// connection and a latency test take as long as their own time limits allow.
std::chrono::milliseconds replyWaitFor(const QString& command);

// Runs the command line's side: sends the request, prints the answer. Returns the exit code.
int runCommandClient(const QString& channelName, const ControlRequest& request);

// What a second start learnt when it asked the running instance to bring its window forward.
enum class Activation {
    activated, // the window came forward: the second start ends quietly
    closing,   // the running instance is ending: the second start may take over once it has
    noAnswer,  // nobody answered, also after waiting for an instance that is still starting
};
Activation activateRunningInstance(const QString& channelName);
