#include "platform/linux/linux_host_routes.h"

#include "core/process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// `ip -4 route <arguments>`. Built outside the coroutines: GCC 12 mishandles initializer
// lists inside them.
ProcessRequest ipRoute(const QStringList& arguments, std::chrono::milliseconds limit) {
    ProcessRequest request;
    request.program = QStringLiteral("ip");
    request.arguments = QStringList{QStringLiteral("-4"), QStringLiteral("route")} + arguments;
    request.timeout = limit;
    return request;
}

// What "ip" said about a failure, in its own words where it gave any.
QString toolMessage(const ProcessResult& result) {
    if (!result.started)
        return QStringLiteral("программа ip не запускается");
    if (result.timedOut)
        return QStringLiteral("ip не ответил вовремя");
    QString text = QString::fromLocal8Bit(result.standardError).trimmed();
    if (text.isEmpty())
        text = QString::fromLocal8Bit(result.standardOutput).trimmed();
    if (text.isEmpty())
        text = QStringLiteral("ip завершился с кодом %1").arg(result.exitCode);
    return text.simplified();
}

} // namespace

std::optional<QString> LinuxHostRoutes::gatewayFromRouteList(const QString& output) {
    std::optional<QString> best;
    qint64 bestMetric = 0;
    for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList words = line.simplified().split(QLatin1Char(' '));
        if (words.isEmpty() || words[0] != QLatin1String("default"))
            continue;
        QString via, device;
        qint64 metric = 0;
        for (qsizetype i = 1; i + 1 < words.size(); ++i) {
            if (words[i] == QLatin1String("via"))
                via = words[i + 1];
            else if (words[i] == QLatin1String("dev"))
                device = words[i + 1];
            else if (words[i] == QLatin1String("metric"))
                metric = words[i + 1].toLongLong();
        }
        if (device.startsWith(QLatin1String(kTunnelAdapterName), Qt::CaseInsensitive))
            continue;
        if (!isIPv4Address(via) || via == QLatin1String("0.0.0.0"))
            continue;
        if (!best || metric < bestMetric) {
            best = via;
            bestMetric = metric;
        }
    }
    return best;
}

QCoro::Task<std::optional<QString>> LinuxHostRoutes::defaultGateway() {
    const ProcessResult result = co_await runProcess(
        ipRoute(QStringList() << QStringLiteral("show") << QStringLiteral("default"), toolLimit_));
    std::optional<QString> gateway;
    if (result.started)
        gateway = gatewayFromRouteList(QString::fromLocal8Bit(result.standardOutput));
    if (!gateway)
        reportProblem(
            QStringLiteral("Маршруты к серверам не добавлены: основной шлюз не найден (") +
            (result.succeeded() ? QStringLiteral("нет маршрута по умолчанию")
                                : toolMessage(result)) +
            QStringLiteral(")"));
    co_return gateway;
}

QCoro::Task<bool> LinuxHostRoutes::addHostRoute(QString address, QString gateway) {
    // "ip" exits non-zero when the route exists already ("File exists") or cannot be added.
    const ProcessResult result = co_await runProcess(
        ipRoute(QStringList() << QStringLiteral("add") << address + QStringLiteral("/32")
                              << QStringLiteral("via") << gateway,
                toolLimit_));
    if (!result.succeeded())
        reportProblem(QStringLiteral("Маршрут к серверу ") + address +
                      QStringLiteral(" не добавлен: ") + toolMessage(result));
    co_return result.succeeded();
}

QCoro::Task<> LinuxHostRoutes::deleteHostRoute(QString address) {
    co_await runProcess(ipRoute(
        QStringList() << QStringLiteral("delete") << address + QStringLiteral("/32"), toolLimit_));
}

int killOwnProcessesNamed(const QString& executableName, const QString& procRoot) {
    const uid_t me = ::getuid();
    const qint64 self = ::getpid();
    int killed = 0;
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == self)
            continue;
        const QString folder = procRoot + QLatin1Char('/') + entry;
        struct stat info = {};
        if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || info.st_uid != me)
            continue;
        // The executable's own name; a replaced binary reads "<path> (deleted)".
        QString target = QFileInfo(folder + QStringLiteral("/exe")).symLinkTarget();
        if (target.endsWith(QLatin1String(" (deleted)")))
            target.chop(10);
        if (QFileInfo(target).fileName() != executableName)
            continue;
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++killed;
    }
    return killed;
}
