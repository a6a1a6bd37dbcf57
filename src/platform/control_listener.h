#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalSocket;

// Where the control server's connections come from: a local socket server restricted to the
// current user on Linux, a pipe that claims its name and lets the interactive user's console
// client in on Windows. One implementation per OS, chosen by CMake.
class ControlListener : public QObject {
    Q_OBJECT
public:
    // Listens on `name`. The caller holds the single-instance claim. False when listening
    // fails (errorString tells why).
    virtual bool listen(const QString& name) = 0;
    virtual QString errorString() const = 0;
    // Stops accepting connections; those already accepted go on.
    virtual void close() = 0;
    // The next accepted connection (parented to the listener), or null when none waits.
    virtual QLocalSocket* nextPendingConnection() = 0;

Q_SIGNALS:
    void newConnection();
};

std::unique_ptr<ControlListener> makeControlListener();
