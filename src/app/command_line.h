#pragma once

#include "platform/control_channel.h"

#include <QString>
#include <QStringList>
#include <chrono>

// What the program was asked to do by its arguments: open the window (optionally minimised,
// as the logon task starts it), or send one command to the running instance.
struct CommandLine {
    enum class Mode { window, command, usageError };
    Mode mode = Mode::window;
    bool autostart = false;
    ControlRequest request; // for Mode::command
    QString problem;        // for Mode::usageError
};

// The commands: status [--json], connect, disconnect, select ID, ping, refresh, quit.
// Arguments that begin with "-" before any command are options of the window start
// ("--autostart"; others are ignored as the window start always did).
CommandLine parseCommandLine(const QStringList& arguments);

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

// Asks the running instance to bring its window forward (a second start). Always 0: a second
// start ends quietly, also when the first one is still starting and cannot answer yet.
int activateRunningInstance(const QString& channelName);
