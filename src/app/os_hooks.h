#pragma once

#include "platform/runtime_folder.h"

#include <QObject>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

// The few start-up choices that differ between the operating systems (defined in
// os_hooks_linux.cpp and os_hooks_windows.cpp; CMake compiles the one for the target).
namespace oshooks {

// Ends core processes left by a crashed earlier run of this installation.
std::function<QCoro::Task<>()> leftoverCoreKiller(QString coreExecutable);
// The same at once, for the program's last step: a core or test core that a connection
// attempt started while the program was ending must not outlive it.
void endCoresNow(const QString& coreExecutable);

// Everything the program creates from here on is for the user alone (Unix: umask 077; the
// log, the core's log and configuration, the run folder, saved logs). Called first in main.
void keepNewFilesPrivate();

// Where the single-instance claim and the control channel live: the user's private runtime
// folder on Linux (see runtime_folder.h), the data folder on Windows (named mutex and pipe).
RuntimeFolder instanceFolder(const QString& dataFolder);

// Whether the program keeps an icon in the tray while it runs (Linux); on Windows the tray
// icon appears only for notifications.
bool keepsTrayIcon();

// The log's warning when the desktop did not take a notification, given the notifier's
// result, in the platform's own words.
QString notificationRefusedText(const QString& result);

// Calls `handler` on the event loop when the system asks the process to end (SIGTERM, SIGINT
// or SIGHUP on Linux: a session logout, a service manager, Ctrl+C), so the orderly shutdown
// stops the core and removes its host routes. On Windows the session's end reaches the window.
void onTerminationRequest(QObject* context, std::function<void()> handler);

} // namespace oshooks
