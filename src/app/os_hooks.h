#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

// The few start-up choices that differ between the operating systems (defined in
// os_hooks_linux.cpp and os_hooks_windows.cpp; CMake compiles the one for the target).
namespace oshooks {

// Ends core processes left by a crashed earlier run of this installation.
std::function<QCoro::Task<>()> leftoverCoreKiller(QString coreExecutable);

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
