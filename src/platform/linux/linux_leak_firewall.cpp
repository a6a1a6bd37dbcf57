#include "platform/linux/linux_leak_firewall.h"

#include "core/leak_nft.h"
#include "core/local_stores.h"
#include "core/process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Argument lists are built outside the coroutines (GCC 12 mishandles initializer lists there).
QStringList words(std::initializer_list<QString> list) {
    return QStringList(list);
}

QStringList v6Route(const QString& verb, const QString& prefix) {
    return words({"-6", "route", verb, "unreachable", prefix, "proto",
                  QString::number(LinuxLeakFirewall::kRouteProtocol)});
}

QStringList dnsRoute(const QString& adapter) {
    return words({"route", "replace", "default", "dev", adapter, "table",
                  QString::number(LinuxLeakFirewall::kDnsTable), "proto",
                  QString::number(LinuxLeakFirewall::kRouteProtocol)});
}

QStringList flushDnsTable() {
    return words({"route", "flush", "table", QString::number(LinuxLeakFirewall::kDnsTable)});
}

QStringList ipRule(const QString& verb, const QStringList& rule) {
    return words({"rule", verb}) + rule;
}

QString intentText(const LeakPolicy& policy) {
    return QStringLiteral("connected allowLan=") +
           (policy.allowLan ? QStringLiteral("1") : QStringLiteral("0")) + QLatin1Char('\n');
}

const QStringList kIpv6Prefixes{QStringLiteral("::/1"), QStringLiteral("8000::/1")};

} // namespace

LinuxLeakFirewall::LinuxLeakFirewall(QString runDir, std::chrono::milliseconds toolLimit)
    : runDir_(std::move(runDir)), toolLimit_(toolLimit) {}

QString LinuxLeakFirewall::intentFile() const {
    return QDir(runDir_).filePath(QStringLiteral("leak-intent"));
}

bool LinuxLeakFirewall::resolvedManages(const QString& linkTarget, const QString& content) {
    if (linkTarget.contains(QLatin1String("systemd/resolve")))
        return true;
    for (const QString& line : content.split(QLatin1Char('\n'))) {
        const QStringList parts = line.simplified().split(QLatin1Char(' '));
        if (parts.size() >= 2 && parts[0] == QLatin1String("nameserver") &&
            parts[1] == QLatin1String("127.0.0.53"))
            return true;
    }
    return false;
}

std::vector<QStringList> LinuxLeakFirewall::captureRules(std::optional<std::uint32_t> coreUid) {
    const QString table = QString::number(kDnsTable);
    const QString protocol = QString::number(kRouteProtocol);
    std::vector<QStringList> rules;
    // The core's own lookups (its direct resolver) keep the normal routes.
    if (coreUid) {
        const QString uid = QString::number(*coreUid);
        rules.push_back(words({"priority", QString::number(kFirstRulePriority), "uidrange",
                               uid + "-" + uid, "lookup", "main", "protocol", protocol}));
    }
    int priority = kFirstRulePriority + 1;
    for (const QString& ipProtocol : {QStringLiteral("udp"), QStringLiteral("tcp")})
        rules.push_back(words({"priority", QString::number(priority++), "ipproto", ipProtocol,
                               "dport", "53", "lookup", table, "protocol", protocol}));
    return rules;
}

bool LinuxLeakFirewall::hostHasIpv6() const {
    if (!QFileInfo::exists(QStringLiteral("/proc/net/if_inet6")))
        return false;
    QFile disabled(ipv6DisabledPath);
    if (!disabled.open(QIODevice::ReadOnly))
        return true;
    return disabled.readAll().trimmed() != "1";
}

bool LinuxLeakFirewall::dnsCaptureNeeded() const {
    QFile file(resolvConfPath);
    QString content;
    if (file.open(QIODevice::ReadOnly))
        content = QString::fromUtf8(file.read(65536));
    return !resolvedManages(QFileInfo(resolvConfPath).symLinkTarget(), content);
}

QCoro::Task<bool> LinuxLeakFirewall::_run(QString program, QStringList arguments,
                                          QByteArray input) {
    ProcessRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.standardInput = std::move(input);
    request.timeout = toolLimit_;
    const ProcessResult result = co_await runProcess(std::move(request));
    if (!result.succeeded())
        lastError_ = result.started ? QString::fromLocal8Bit(result.standardError).trimmed()
                                    : request.program + QStringLiteral(" не запускается");
    co_return result.succeeded();
}

QCoro::Task<std::optional<QString>> LinuxLeakFirewall::protect(LeakPolicy policy) {
    policy.hostHasIpv6 = hostHasIpv6();
    std::string ruleset;
    try {
        ruleset = renderNftRuleset(policy);
    } catch (const std::invalid_argument&) {
        co_return QStringLiteral("Защита от утечек недоступна: неверное имя адаптера");
    }
    if (!co_await _run(QStringLiteral("nft"), words({"-f", "-"}),
                       QByteArray::fromStdString(ruleset)))
        co_return QStringLiteral("Защита от утечек не включилась: ") + lastError_;
    const bool first = !policy_;
    policy_ = policy;
    // Saved at once: from here on a restarted helper puts the table back.
    try {
        writeFileAtomically(intentFile(), intentText(policy).toUtf8(),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    } catch (const StoreError&) {
        // The table holds anyway; only a helper restart would lose it.
    }
    if (policy.hostHasIpv6) {
        // "replace" keeps the step repeatable; a host that refuses the routes has IPv6 off.
        for (const QString& prefix : kIpv6Prefixes)
            co_await _run(QStringLiteral("ip"), v6Route(QStringLiteral("replace"), prefix));
    }
    const bool capture = dnsCaptureNeeded();
    if (first || capture != dnsCapture_) {
        for (const QStringList& rule : captureRules(policy.coreUid))
            co_await _deleteRule(rule);
        dnsCapture_ = capture;
        if (capture)
            for (const QStringList& rule : captureRules(policy.coreUid))
                co_await _run(QStringLiteral("ip"), ipRule(QStringLiteral("add"), rule));
    }
    co_await adapterUp();
    co_return std::nullopt;
}

QCoro::Task<> LinuxLeakFirewall::adapterUp() {
    if (!policy_)
        co_return;
    const QString adapter = QString::fromStdString(policy_->tunnelInterface);
    if (dnsCapture_) {
        // Fails while the adapter is missing (the core is down): port 53 then stays refused.
        co_await _run(QStringLiteral("ip"), dnsRoute(adapter));
        co_return;
    }
    const QString resolvectl = QStringLiteral("resolvectl");
    co_await _run(resolvectl, words({"dns", adapter, QString::fromLatin1(kTunnelDns)}));
    co_await _run(resolvectl, words({"domain", adapter, "~."}));
    co_await _run(resolvectl, words({"default-route", adapter, "yes"}));
}

QCoro::Task<> LinuxLeakFirewall::_removeAll(bool keepTable) {
    if (!keepTable)
        co_await _run(QStringLiteral("nft"), words({"-f", "-"}),
                      QByteArray::fromStdString(nftDeleteTable()));
    for (const QString& prefix : kIpv6Prefixes)
        co_await _run(QStringLiteral("ip"), v6Route(QStringLiteral("del"), prefix));
    // Any uid: a stale rule may name a core user of an earlier configuration.
    for (const QStringList& rule : captureRules(std::nullopt))
        co_await _deleteRule(rule);
    co_await _deleteRule(words({"priority", QString::number(kFirstRulePriority), "protocol",
                                QString::number(kRouteProtocol)}));
    co_await _run(QStringLiteral("ip"), flushDnsTable());
    if (policy_ && !dnsCapture_)
        co_await _run(QStringLiteral("resolvectl"),
                      words({"revert", QString::fromStdString(policy_->tunnelInterface)}));
}

QCoro::Task<> LinuxLeakFirewall::_deleteRule(QStringList rule) {
    // Each "del" removes one matching rule; the same rule may be there more than once.
    for (int i = 0; i < 16; ++i)
        if (!co_await _run(QStringLiteral("ip"), ipRule(QStringLiteral("del"), rule)))
            break;
}

QCoro::Task<> LinuxLeakFirewall::unprotect() {
    co_await _removeAll(false);
    policy_.reset();
    dnsCapture_ = false;
    QFile::remove(intentFile());
}

QCoro::Task<bool> LinuxLeakFirewall::recover(std::optional<std::uint32_t> coreUid) {
    QFile file(intentFile());
    QString intent;
    if (file.open(QIODevice::ReadOnly))
        intent = QString::fromUtf8(file.read(4096)).trimmed();
    file.close();
    const bool connected = intent.startsWith(QLatin1String("connected"));
    // A table that is to stay is replaced in one step by protect(), never left open meanwhile.
    co_await _removeAll(connected);
    policy_.reset();
    dnsCapture_ = false;
    if (!connected) {
        QFile::remove(intentFile());
        co_return false;
    }
    LeakPolicy policy;
    policy.coreUid = coreUid;
    policy.allowLan = intent.contains(QLatin1String("allowLan=1"));
    co_return !(co_await protect(policy)).has_value();
}
