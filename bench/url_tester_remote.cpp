// The remote side of the latency benchmark in a process of its own. Arguments: servers, delay
// of each in ms, the probe host (a remote_side::Probe), server threads. Prints one line,
// "ready <probe url> <CA file> <server port>...", and runs until its input is closed.
#include "url_tester_remote.h"

#include <QCoreApplication>
#include <cstdio>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: url_tester_remote <servers> <delay ms> <probe> <threads>\n");
        return 2;
    }
    const remote_side::RemoteSide remote(std::max(1, args[4].toInt()),
                                         static_cast<remote_side::Probe>(args[3].toInt()),
                                         args[1].toInt(), args[2].toInt());
    QByteArray line =
        "ready " + remote.probeUrl().toEncoded() + " " + QFile::encodeName(LocalServer::caFile());
    for (const quint16 port : remote.serverPorts())
        line += " " + QByteArray::number(port);
    line += "\n";
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);

    // The benchmark closes this process's input when it is done (or goes away).
    std::thread watcher([&app] {
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    const int code = app.exec();
    watcher.join();
    return code;
}
