/*
 * Writes each fake tool as a /bin/sh script in a temporary folder that is put first on PATH. Each
 * call of the script claims its own numbered folder under "<name>.calls" and records its
 * NUL-separated arguments, the chosen environment variables and its standard input there. It then
 * runs the extra script, prints the stored output files and exits with the scripted code. calls()
 * reads those folders back in numeric order, and the destructor restores the old PATH.
 */
#include "support/fake_tools.h"

#include <QDir>
#include <QFile>
#include <algorithm>

namespace {

// Single-quoted for the shell: every byte literal.
QByteArray shellQuote(const QByteArray& text) {
    // A single quote inside the text closes the quoting, adds an escaped quote and reopens it, so
    // it's becomes 'it'\''s'.
    QByteArray quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

FakeTools::FakeTools() : previousPath_(qgetenv("PATH")) {
    qputenv("PATH", QFile::encodeName(dir_.path()) + ":" + previousPath_);
}

FakeTools::~FakeTools() {
    qputenv("PATH", previousPath_);
}

QString FakeTools::pathOf(const QString& name) const {
    return dir_.filePath(name);
}

void FakeTools::add(const QString& name) {
    add(name, Behaviour{});
}

void FakeTools::add(const QString& name, const Behaviour& behaviour) {
    const QString callsDir = dir_.filePath(name + ".calls");
    QDir().mkpath(callsDir);
    const QString outFile = dir_.filePath(name + ".stdout");
    const QString errFile = dir_.filePath(name + ".stderr");
    QFile(outFile).remove();
    QFile(errFile).remove();
    {
        QFile f(outFile);
        f.open(QIODevice::WriteOnly);
        f.write(behaviour.standardOutput);
    }
    {
        QFile f(errFile);
        f.open(QIODevice::WriteOnly);
        f.write(behaviour.standardError);
    }

    QByteArray script = "#!/bin/sh\n";
    script += "calls=" + shellQuote(QFile::encodeName(callsDir)) + "\n";
    // mkdir is atomic, so concurrent calls each get their own numbered folder. A tool started
    // detached can outlive its test: once the test's folder is gone it ends instead of looping.
    script += "n=0\nwhile ! mkdir \"$calls/$n\" 2>/dev/null; do\n"
              "  [ -d \"$calls\" ] || exit 125\n"
              "  n=$((n+1))\ndone\n";
    script += "d=\"$calls/$n\"\n";
    // Ending every argument with a NUL keeps empty arguments and arguments containing newlines
    // apart.
    script += "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/args\"; done\n";
    // Creates the args file even when the tool is called with no arguments.
    script += ": >> \"$d/args\"\n";
    for (const QString& var : behaviour.recordEnvironment) {
        const QByteArray v = var.toUtf8();
        // ${NAME+x} expands to something only when NAME is set, so a variable set to the empty
        // string is still recorded and an unset one is left out.
        script += "if [ -n \"${" + v + "+x}\" ]; then printf '%s\\0%s\\0' " + shellQuote(v) +
                  " \"$" + v + "\" >> \"$d/env\"; fi\n";
    }
    if (behaviour.readStandardInput)
        script += "cat > \"$d/stdin\"\n";
    script += behaviour.script + "\n";
    // Output is read from files rather than written into the script, so any bytes pass through
    // unchanged.
    script += "cat " + shellQuote(QFile::encodeName(outFile)) + "\n";
    script += "cat " + shellQuote(QFile::encodeName(errFile)) + " >&2\n";
    // The done marker comes after all output, so a folder with "done" belongs to a call that has
    // finished answering.
    script += "touch \"$d/done\"\n";
    script += "exit " + QByteArray::number(behaviour.exitCode) + "\n";

    const QString toolPath = pathOf(name);
    QFile::remove(toolPath);
    QFile tool(toolPath);
    tool.open(QIODevice::WriteOnly);
    tool.write(script);
    tool.close();
    tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

std::vector<FakeTools::Call> FakeTools::calls(const QString& name) const {
    QDir callsDir(dir_.filePath(name + ".calls"));
    QStringList entries = callsDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Sorts the folder names as numbers; as strings "10" would come before "2".
    std::sort(entries.begin(), entries.end(),
              [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    std::vector<Call> result;
    for (const QString& entry : entries) {
        const QString d = callsDir.filePath(entry);
        Call call;
        const QByteArray args = readFile(d + "/args");
        if (!args.isEmpty()) {
            QList<QByteArray> parts = args.split('\0');
            // "a\0b\0" splits into "a", "b" and a trailing "", and only that last empty piece is
            // dropped.
            parts.removeLast(); // each argument ends with a NUL
            for (const QByteArray& p : parts)
                call.arguments << QString::fromUtf8(p);
        }
        const QByteArray env = readFile(d + "/env");
        if (!env.isEmpty()) {
            QList<QByteArray> parts = env.split('\0');
            // Reads the file as name and value pairs; the trailing empty piece after the last NUL
            // is never taken as a name.
            for (int i = 0; i + 1 < parts.size(); i += 2)
                call.environment.insert(QString::fromUtf8(parts[i]),
                                        QString::fromUtf8(parts[i + 1]));
        }
        call.standardInput = readFile(d + "/stdin");
        result.push_back(call);
    }
    return result;
}

void FakeTools::clearCalls(const QString& name) {
    QDir(dir_.filePath(name + ".calls")).removeRecursively();
    // The folder is recreated because a running script exits with 125 once it finds the calls
    // folder gone.
    QDir().mkpath(dir_.filePath(name + ".calls"));
}
