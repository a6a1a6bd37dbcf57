#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <vector>

// Small executables written into a temporary folder that is put first on PATH for the life of
// this object. Each records every call (arguments, chosen environment variables, standard
// input) and answers with a scripted standard output, standard error and exit code. Used to
// test the classes that drive powershell, route, reg, schtasks, taskkill, ip and tar.
class FakeTools {
public:
    struct Behaviour {
        QByteArray standardOutput;
        QByteArray standardError;
        int exitCode = 0;
        // Extra POSIX shell run after recording and before answering (e.g. "sleep 3",
        // or creating a file the real tool would create). "$@" holds the arguments.
        QByteArray script;
        // Environment variables whose values are recorded with each call.
        QStringList recordEnvironment;
        // Record standard input. Turn off for tools started detached, whose input may be
        // inherited and never closed.
        bool readStandardInput = true;
    };

    struct Call {
        QStringList arguments;
        QMap<QString, QString> environment; // only the recorded names that were set
        QByteArray standardInput;
    };

    FakeTools();
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // Creates (or replaces) the tool `name`. Every later call gets this behaviour.
    void add(const QString& name, const Behaviour& behaviour);
    void add(const QString& name);
    // Calls recorded so far, oldest first.
    std::vector<Call> calls(const QString& name) const;
    void clearCalls(const QString& name);
    QString folder() const { return dir_.path(); }
    QString pathOf(const QString& name) const;

private:
    QTemporaryDir dir_;
    QByteArray previousPath_;
};
