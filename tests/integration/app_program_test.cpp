// The program "lumivor" as a user runs it: the real executable started as a child process on
// the offscreen platform, in a folder laid out as an installation (the program, the stand-in
// core in core/, assets/), with its own data folder, a local HTTPS service trusted through
// QVPN_CA_FILE, stand-in VPN servers on loopback and a fake "ip" on PATH. The command line is
// the real one too.
#include "core/process.h"
#include "support/env_scope.h"
#include "support/fake_tools.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/standin_vpn_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// A documentation address: unlike loopback, it gets a host route.
constexpr char kDocumentationServer[] = "192.0.2.10";

QByteArray vlessLink(const QString& host, quint16 port, const QString& name) {
    return "vless://6f2c1a5e-0000-4000-8000-000000000001@" + host.toUtf8() + ":" +
           QByteArray::number(port) +
           "?security=reality&sni=example.com&pbk=key&sid=ab&type=tcp&flow=xtls-rprx-vision#" +
           QUrl::toPercentEncoding(name);
}

void copyExecutable(const QString& from, const QString& to) {
    QDir().mkpath(QFileInfo(to).absolutePath());
    ASSERT_TRUE(QFile::copy(from, to)) << from.toStdString();
    QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
}

struct CliResult {
    int exitCode = -1;
    QString out;
    QString err;
};

class ProgramWorld {
public:
    ProgramWorld() {
        tools.add("ip", {.standardOutput = "default via 192.0.2.1 dev eth0 metric 100\n"});
        app = root.filePath("app");
        program = app + "/lumivor";
        copyExecutable(QStringLiteral(QVPN_LUMIVOR), program);
        copyExecutable(QStringLiteral(QVPN_STANDIN_CORE), app + "/core/lumivor-core");
        QDir().mkpath(app + "/assets");
        QFile::copy(QStringLiteral(QVPN_SOURCE_DIR) + "/assets/default_routing.json",
                    app + "/assets/default_routing.json");
        data = root.filePath("data/Lumivor");
        deadPort = dead.port();
        dead.shutDown(); // its address now refuses connections

        service.route("/api.php", [this](const LocalServer::Request& r) { return api(r); });
        const QByteArray geo(4096, 'g');
        service.route("/geo/geoip.dat", LocalServer::Response{.body = geo});
        service.route("/geo/geosite.dat", LocalServer::Response{.body = geo});
        service.route("/generate_204", LocalServer::Response{.status = 204});
        service.route("/dl/app/latest.json", LocalServer::Response{.status = 404});

        setEnv("XDG_DATA_HOME", root.filePath("data"));
        setEnv("XDG_CONFIG_HOME", root.filePath("config"));
        setEnv("XDG_RUNTIME_DIR", root.filePath("runtime"));
        setEnv("QT_QPA_PLATFORM", "offscreen");
        setEnv("QVPN_SERVICE_URL", service.base());
        setEnv("QVPN_GEO_URL", service.base() + "/geo");
        setEnv("QVPN_PROBE_URL", service.url("/generate_204").toString());
        setEnv("QVPN_CA_FILE", LocalServer::caFile());
        // The program runs its own core here, even on a machine where the helper is installed.
        setEnv("QVPN_HELPER_SOCKET", root.filePath("no-helper.sock"));
        QDir().mkpath(root.filePath("runtime"));
        QFile::setPermissions(root.filePath("runtime"), QFileDevice::ReadOwner |
                                                            QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner);
    }

    ~ProgramWorld() {
        // Ended as the system would end it, so a test that stops while connected leaves no
        // core behind; killed only when it does not end by itself.
        for (auto& process : started)
            if (process->state() != QProcess::NotRunning)
                ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
        for (auto& process : started) {
            if (process->state() != QProcess::NotRunning && !process->waitForFinished(15000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
        for (auto it = savedEnv.rbegin(); it != savedEnv.rend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }

    // Starts the program; its output goes to a file for failure messages.
    QProcess* start(QStringList arguments = {}) {
        auto process = std::make_unique<QProcess>();
        process->setProgram(program);
        process->setArguments(arguments);
        process->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        process->setStandardOutputFile(root.filePath("program.out"), QIODevice::Append);
        process->setStandardErrorFile(root.filePath("program.out"), QIODevice::Append);
        process->start();
        process->waitForStarted(5000);
        started.push_back(std::move(process));
        return started.back().get();
    }

    // One call of the command line; the event loop keeps running so the local servers answer.
    CliResult cli(QStringList arguments, std::chrono::milliseconds limit = 30s) {
        const ProcessResult r = runTask(
            runProcess({.program = program, .arguments = arguments, .timeout = limit}), limit + 5s);
        return {r.timedOut ? -2 : r.exitCode, QString::fromUtf8(r.standardOutput),
                QString::fromUtf8(r.standardError)};
    }

    nlohmann::ordered_json status() {
        const CliResult r = cli({"status", "--json"});
        if (r.exitCode != 0)
            return nullptr;
        return nlohmann::ordered_json::parse(r.out.toStdString(), nullptr, false);
    }

    bool statusReaches(const std::string& wanted, std::chrono::milliseconds limit = 15s) {
        return waitUntil(
            [&] {
                const auto s = status();
                return s.is_object() && s["status"] == wanted;
            },
            limit);
    }

    QString log() const {
        QFile file(data + "/app.log");
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

    QString output() const {
        QFile file(root.filePath("program.out"));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

    std::string diagnostics() const {
        return ("log:\n" + log() + "\nprogram output:\n" + output()).toStdString();
    }

    // Processes of this user running this installation's core.
    int coresRunning() const {
        const QString core = QFileInfo(app + "/core/lumivor-core").canonicalFilePath();
        int count = 0;
        for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (QFileInfo("/proc/" + pid + "/exe").symLinkTarget() == core)
                ++count;
        return count;
    }

    // The latency tests' folders in the run folder.
    QStringList pingFolders() const {
        return QDir(data + "/run").entryList({"ping-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // Starts a command line without waiting for it (a command that takes a while).
    std::unique_ptr<QProcess> cliInBackground(const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->start(program, arguments);
        process->waitForStarted(5000);
        return process;
    }

    bool ended(QProcess* process, std::chrono::milliseconds limit = 15s) {
        return waitUntil([&] { return process->state() == QProcess::NotRunning; }, limit);
    }

    QStringList ipCalls() const {
        QStringList calls;
        for (const FakeTools::Call& call : tools.calls("ip"))
            calls << call.arguments.join(' ');
        return calls;
    }

    QTemporaryDir root;
    FakeTools tools;
    LocalServer service;
    StandinVpnServer fast{40};
    StandinVpnServer slow{150};
    StandinVpnServer dead{0};
    quint16 deadPort = 0;
    QString app;
    QString program;
    QString data;
    // Answers of the subscription download; tests change them.
    int subscriptionStatus = 200;
    int subscriptionDelayMs = 0;
    bool subscriptionSilent = false;
    // Adds a server outside loopback, which gets a host route. Never measured or contacted:
    // chosen as a single server, it is not tested, and the stand-in core only counts
    // synthetic traffic for the tunnel.
    bool withRoutedServer = false;
    QString fastName = "🇩🇪 Frankfurt";
    std::vector<std::unique_ptr<QProcess>> started;

private:
    LocalServer::Response api(const LocalServer::Request& r) {
        const QString action = r.queryItem("a");
        if (action == "sub") {
            const qint64 expire = QDateTime::currentSecsSinceEpoch() + 20 * 86400;
            QByteArray body = vlessLink("127.0.0.1", fast.port(), fastName) + "\n" +
                              vlessLink("127.0.0.1", slow.port(), "🇳🇱 Amsterdam") + "\n" +
                              vlessLink("127.0.0.1", deadPort, "🇫🇮 Helsinki") + "\n";
            if (withRoutedServer)
                body += vlessLink(kDocumentationServer, 443, "🇺🇸 New York") + "\n";
            return LocalServer::Response{
                .status = subscriptionStatus,
                .headers = {{"subscription-userinfo",
                             "upload=100; download=200; total=1000000; expire=" +
                                 QByteArray::number(expire)}},
                .body = body.toBase64(),
                .delayMs = subscriptionDelayMs,
                .neverAnswer = subscriptionSilent};
        }
        if (action == "app_trial")
            return LocalServer::Response{.body = R"({"key":"trial-key-42","free_day":true})"};
        if (action == "app_msg")
            return LocalServer::Response{.body = R"({"messages":[]})"};
        if (action == "renew_info")
            return LocalServer::Response{.body = R"({"found":false})"};
        return LocalServer::Response{.status = 400, .body = "{}"};
    }

    void setEnv(const char* name, const QString& value) {
        savedEnv.emplace_back(name, qEnvironmentVariableIsSet(name)
                                        ? std::optional<QByteArray>(qgetenv(name))
                                        : std::nullopt);
        qputenv(name, value.toUtf8());
    }

    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> savedEnv;
};

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

} // namespace

TEST(ProgramCommandLine, UsageErrorsAndNoRunningInstance) {
    ProgramWorld world;
    struct Case {
        QStringList arguments;
        int exitCode;
        QString inError;
    };
    const std::vector<Case> cases = {
        {{"bogus"}, 2, "Неизвестная команда: bogus"},
        {{"select"}, 2, "select ждёт один id сервера"},
        {{"select", "a", "b"}, 2, "select ждёт один id сервера"},
        {{"status", "--xml"}, 2, "status принимает только --json"},
        {{"ping", "now"}, 2, "ping без аргументов"},
        {{"--autostart", "quit", "x"}, 2, "quit без аргументов"},
        {{"--bogus"}, 2, "Неизвестный параметр: --bogus"},
        {{"--autostart", "-x", "status"}, 2, "Неизвестный параметр: -x"},
        // What the user typed is echoed without its control characters.
        {{"bad\x1b[2Jname"}, 2, "Неизвестная команда: bad\\u001b[2Jname"},
        {{"allow-lan"}, 2, "allow-lan ждёт on или off"},
        {{"allow-lan", "yes"}, 2, "allow-lan ждёт on или off"},
        {{"allow-lan", "on"}, 1, "Q-VPN не запущен"},
        {{"status"}, 1, "Q-VPN не запущен"},
        {{"connect"}, 1, "Q-VPN не запущен"},
        {{"quit"}, 1, "Q-VPN не запущен"},
    };
    for (const Case& c : cases) {
        const CliResult r = world.cli(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.inError))
            << c.arguments.join(' ').toStdString() << ": " << r.err.toStdString();
        if (c.exitCode == 2)
            EXPECT_TRUE(r.err.contains("Использование:")) << c.arguments.join(' ').toStdString();
        EXPECT_FALSE(r.err.contains(QChar(0x1b)));
    }
}

// Help and version are answered on standard output without opening the window.
TEST(ProgramCommandLine, HelpAndVersionPrintAndEnd) {
    ProgramWorld world;
    for (const QString& option : {"--help", "-h"}) {
        const CliResult r = world.cli({option}, 10s);
        EXPECT_EQ(r.exitCode, 0) << option.toStdString();
        EXPECT_TRUE(r.out.startsWith("Использование:")) << r.out.toStdString();
    }
    const CliResult version = world.cli({"--version"}, 10s);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "Q-VPN 0.2.15\n");
    EXPECT_FALSE(QFile::exists(world.data + "/app.log")) << "no window was started";
}

TEST(ProgramStartUp, FirstStartGetsATrialAndASecondStartOnlyActivatesTheFirst) {
    ProgramWorld world;
    QProcess* first = world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();

    const auto s = world.status();
    EXPECT_EQ(keysOf(s),
              (std::vector<std::string>{"status",      "error",      "maskedKey",     "email",
                                        "anon",        "trial",      "trialStarting", "expireAt",
                                        "connectedAt", "used",       "total",         "rx",
                                        "tx",          "selectedId", "selected",      "pinging",
                                        "servers",     "version",    "protection",    "allowLan"}));
    EXPECT_EQ(s["anon"], true);
    EXPECT_EQ(s["selected"], "auto");
    EXPECT_EQ(s["version"], "0.2.15");
    // Without the privileged helper there is no leak protection to hold.
    EXPECT_EQ(s["protection"], "off");
    EXPECT_EQ(s["allowLan"], false);
    EXPECT_TRUE(s["connectedAt"].is_null());
    // ISO 8601 with the offset.
    EXPECT_TRUE(QString::fromStdString(s["expireAt"].get<std::string>())
                    .contains(QRegularExpression("T\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$")))
        << s["expireAt"];
    ASSERT_EQ(s["servers"].size(), 4u); // "auto" and three servers
    EXPECT_EQ(s["servers"][1]["endpoints"][0],
              QStringLiteral("127.0.0.1:%1").arg(world.fast.port()).toStdString());
    EXPECT_TRUE(s["servers"][1]["ping"].is_null());
    // The key never travels over the channel: only its masked form.
    const std::string wire = s.dump();
    EXPECT_EQ(wire.find("trial-key-42"), std::string::npos);

    // The run's first line is the start line; the window's line follows it.
    const QString log = world.log();
    const QStringList lines = log.split('\n');
    EXPECT_TRUE(lines[0].endsWith("| Запуск: Q-VPN 0.2.15 (Linux)")) << log.toStdString();
    const auto window = std::find_if(lines.begin(), lines.end(), [](const QString& line) {
        return line.endsWith("| Окно: открыто");
    });
    EXPECT_TRUE(window != lines.end() && window != lines.begin()) << log.toStdString();
    EXPECT_TRUE(log.contains("Пробный день без входа выдан")) << log.toStdString();
    const QFileInfo key(world.data + "/key.bin");
    EXPECT_EQ(key.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

    // The LAN choice is changed through the running program and kept in its data folder.
    const CliResult lan = world.cli({"allow-lan", "on"});
    EXPECT_EQ(lan.exitCode, 0) << lan.err.toStdString();
    EXPECT_TRUE(lan.out.contains("Локальная сеть разрешена"));
    EXPECT_EQ(world.status()["allowLan"], true);
    QFile lanFile(world.data + "/allowlan.txt");
    ASSERT_TRUE(lanFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(lanFile.readAll(), "1");

    // A second start, with or without --autostart, brings the first forward and ends with 0.
    for (const QStringList& arguments : {QStringList{}, QStringList{"--autostart"}}) {
        const CliResult second = world.cli(arguments, 10s);
        EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    }
    EXPECT_TRUE(waitUntil([&] {
        return world.log().count("Второй запуск: окно выведено вперёд") == 2;
    })) << world.diagnostics();
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST(ProgramStartUp, AutostartComesUpMinimised) {
    ProgramWorld world;
    world.start({"--autostart"});
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    EXPECT_TRUE(world.log().contains("Окно: свёрнуто (запуск при входе в систему)"));
    EXPECT_FALSE(world.log().contains("Окно: открыто"));
}

TEST(ProgramStartUp, TheStoredKeyIsShownWithoutWaitingForTheNetwork) {
    ProgramWorld world;
    QDir().mkpath(world.data);
    QFile key(world.data + "/key.bin");
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("stored-key-12345");
    key.close();
    key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    world.subscriptionSilent = true; // the first download never ends

    world.start();
    // The command line answers and the key is known while the download still waits.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto s = world.status();
            return s.is_object() && s["status"] == "off" && s["maskedKey"].is_string();
        },
        10s))
        << world.diagnostics();
    EXPECT_TRUE(waitUntil([&] { return world.log().contains("Главный экран показан"); }))
        << world.diagnostics();
    EXPECT_TRUE(world.status()["servers"].empty());
}

// Loading the TLS library and starting the downloads wait until the window has drawn its home
// screen (the start's steps are printed with QVPN_REPORT_FIRST_FRAME=1).
TEST(ProgramStartUp, TheNetworkStartsAfterTheFirstFrame) {
    ProgramWorld world;
    testsupport::EnvScope env;
    env.set("QVPN_REPORT_FIRST_FRAME", "1");
    world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    ASSERT_TRUE(waitUntil([&] { return world.status()["servers"].size() > 0; }))
        << world.diagnostics();
    const QString output = world.output();
    const qsizetype painted = output.indexOf(" ms first paint");
    const qsizetype network = output.indexOf(" ms network starts after the first frame");
    ASSERT_GE(painted, 0) << world.diagnostics();
    ASSERT_GE(network, 0) << world.diagnostics();
    EXPECT_LT(painted, network);
    EXPECT_LT(output.indexOf(" ms home screen"), painted);
}

TEST(ProgramCommands, ConnectPingSelectRefreshDisconnectAndQuit) {
    ProgramWorld world;
    QProcess* program = world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();

    // Connect to the automatic entry; a second connect is not a second attempt.
    CliResult r = world.cli({"connect"}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << world.diagnostics();
    EXPECT_TRUE(r.out.contains("ПОДКЛЮЧЁН"));
    r = world.cli({"connect"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains("VPN уже включён"));
    EXPECT_EQ(world.coresRunning(), 1);

    // The counters come from the running core.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto s = world.status();
            return s.is_object() && s["rx"].get<qint64>() + s["tx"].get<qint64>() > 0;
        },
        10s));
    r = world.cli({"status"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains("Состояние: ПОДКЛЮЧЁН")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Трафик: получено "));

    // A latency test of every server: figures for the living ones, none for the dead one.
    r = world.cli({"ping"}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString fastId = QStringLiteral("127.0.0.1:%1").arg(world.fast.port());
    const QString deadId = QStringLiteral("127.0.0.1:%1").arg(world.deadPort);
    EXPECT_TRUE(
        r.out.contains(QRegularExpression(QRegularExpression::escape(fastId) + ".* \\d+ мс")))
        << r.out.toStdString();
    EXPECT_TRUE(
        r.out.contains(QRegularExpression(QRegularExpression::escape(deadId) + ".*нет ответа")))
        << r.out.toStdString();
    EXPECT_GE(world.status()["servers"][1]["ping"].get<int>(), 0);

    // Selecting: an unknown id is refused; another server reconnects through it and gets a
    // host route through the real gateway.
    r = world.cli({"select", "nowhere:1"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(r.err.contains("Нет сервера с id nowhere:1"));
    world.withRoutedServer = true;
    ASSERT_EQ(world.cli({"refresh"}).exitCode, 0);
    const QString documentationId = QString(kDocumentationServer) + ":443";
    r = world.cli({"select", documentationId}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << world.diagnostics();
    EXPECT_EQ(world.status()["selected"], documentationId.toStdString());
    EXPECT_TRUE(world.ipCalls().contains(QString("-4 route add ") + kDocumentationServer +
                                         "/32 via 192.0.2.1"))
        << world.ipCalls().join('\n').toStdString();

    // Refresh: fine, then refused by the service with the controller's text.
    EXPECT_EQ(world.cli({"refresh"}).exitCode, 0);
    world.subscriptionStatus = 500;
    r = world.cli({"refresh"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(r.err.contains("Сервер недоступен, попробуйте позже")) << r.err.toStdString();
    world.subscriptionStatus = 200;

    // Off, and off again.
    r = world.cli({"disconnect"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains("ОТКЛЮЧЁН"));
    EXPECT_EQ(world.cli({"disconnect"}).out.contains("VPN уже выключен"), true);
    EXPECT_EQ(world.coresRunning(), 0);

    // Quit while connected: the core ends, its host route goes, the process ends with 0.
    ASSERT_EQ(world.cli({"connect"}, 60s).exitCode, 0) << world.diagnostics();
    world.tools.clearCalls("ip");
    r = world.cli({"quit"});
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return program->state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0);
    EXPECT_EQ(world.coresRunning(), 0);
    EXPECT_TRUE(
        world.ipCalls().contains(QString("-4 route delete ") + kDocumentationServer + "/32"))
        << world.ipCalls().join('\n').toStdString();
    const QString log = world.log();
    const auto start = log.indexOf("TIMING закрытие: старт ");
    const auto stop = log.indexOf(QRegularExpression("TIMING runner\\.stop \\d+ мс"));
    const auto destroy = log.indexOf(QRegularExpression("TIMING destroy \\d+ мс"));
    EXPECT_TRUE(start >= 0 && stop > start && destroy > stop) << log.toStdString();
    EXPECT_EQ(world.cli({"status"}).exitCode, 1);
}

TEST(ProgramCommands, QuitDuringAConnectionAttemptEndsEverything) {
    ProgramWorld world;
    QProcess* program = world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    world.subscriptionDelayMs = 2500; // the attempt's subscription download is slow

    // The connect command is still waiting when quit comes.
    auto connecting = std::make_unique<QProcess>();
    connecting->start(world.program, {"connect"});
    ASSERT_TRUE(connecting->waitForStarted(5000));
    ASSERT_TRUE(world.statusReaches("connecting", 5s)) << world.diagnostics();
    EXPECT_EQ(world.cli({"quit"}).exitCode, 0);

    ASSERT_TRUE(waitUntil([&] { return program->state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(program->exitCode(), 0);
    ASSERT_TRUE(waitUntil([&] { return connecting->state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(connecting->exitCode(), 3); // no answer: the program ended first
    // Whatever the attempt did after the shutdown, no core outlives the program.
    EXPECT_TRUE(waitUntil([&] { return world.coresRunning() == 0; }, 3s));
}

// The system's request to end (a session logout, a service manager) is an orderly quit: the
// core must not outlive the program.
TEST(ProgramCommands, TerminationSignalWhileConnectedEndsEverythingLikeQuit) {
    ProgramWorld world;
    QProcess* program = world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    ASSERT_EQ(world.cli({"connect"}, 60s).exitCode, 0) << world.diagnostics();
    ASSERT_EQ(world.coresRunning(), 1);

    ASSERT_EQ(::kill(static_cast<pid_t>(program->processId()), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return program->state() == QProcess::NotRunning; }, 15s))
        << world.diagnostics();
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0);
    EXPECT_TRUE(waitUntil([&] { return world.coresRunning() == 0; }, 3s));
    EXPECT_TRUE(world.log().contains("TIMING закрытие: старт ")) << world.log().toStdString();
}

TEST(ProgramCommands, ACoreWithoutNetworkRightsIsExplainedInTheLog) {
    ProgramWorld world;
    // A core as a user without CAP_NET_ADMIN sees it: the adapter cannot be created.
    const QString core = world.app + "/core/lumivor-core";
    QFile::remove(core);
    QFile script(core);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n"
                 "echo 'Xray 26.7.11 started'\n"
                 "echo 'Failed to start: app/tun: failed to create tun device: operation not "
                 "permitted'\n"
                 "exit 23\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    const QString fastId = QStringLiteral("127.0.0.1:%1").arg(world.fast.port());
    ASSERT_EQ(world.cli({"select", fastId}).exitCode, 0); // a single server: no latency test
    world.cli({"connect"}, 60s);
    EXPECT_TRUE(waitUntil(
        [&] {
            return world.log().contains(
                QRegularExpression("\\[ERROR\\].*Ядру не хватает прав.*Ядро сообщило: Failed to "
                                   "start: app/tun: failed to create tun device: operation not "
                                   "permitted"));
        },
        10s))
        << world.diagnostics();
    EXPECT_EQ(world.cli({"disconnect"}).exitCode, 0);
}

// Every way out during a latency test ends its test core (an open proxy into the servers) and
// removes its folder (which holds the servers' credentials), before the program is gone.
TEST(ProgramShutdown, EveryWayOutDuringALatencyTestEndsTheTestCoreAndRemovesItsFolder) {
    struct Case {
        const char* name;
        int signal; // 0: the "quit" command
    };
    for (const Case c : {Case{"quit", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT},
                         Case{"SIGHUP", SIGHUP}}) {
        ProgramWorld world;
        QProcess* program = world.start();
        ASSERT_TRUE(world.statusReaches("off")) << c.name << world.diagnostics();
        world.slow.setDelay(5000); // keeps the test running
        const auto ping = world.cliInBackground({"ping"});
        ASSERT_TRUE(waitUntil([&] { return world.coresRunning() == 1; }, 10s))
            << c.name << world.diagnostics();
        ASSERT_EQ(world.pingFolders().size(), 1) << c.name;

        if (c.signal == 0)
            EXPECT_EQ(world.cli({"quit"}).exitCode, 0) << c.name;
        else
            ASSERT_EQ(::kill(static_cast<pid_t>(program->processId()), c.signal), 0);
        ASSERT_TRUE(world.ended(program)) << c.name << world.diagnostics();
        EXPECT_EQ(program->exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(world.coresRunning(), 0) << c.name << ": a test core outlived the program";
        EXPECT_EQ(world.pingFolders(), QStringList()) << c.name;
        EXPECT_TRUE(world.ended(ping.get())) << c.name;
    }
}

// A run killed outright (no shutdown at all) leaves a test folder; the next start removes it.
TEST(ProgramStartUp, TestFoldersOfAKilledRunAreRemovedAtTheNextStart) {
    ProgramWorld world;
    const QString left = world.data + "/run/ping-AbC123";
    ASSERT_TRUE(QDir().mkpath(left));
    QFile config(left + "/ping.json");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("{}");
    config.close();
    world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    EXPECT_FALSE(QFileInfo::exists(left));
}

// The lock and the control socket live in the user's private runtime folder, never in the
// data folder (which may be read-only or full) or under a guessable name in the shared
// temporary folder (a data folder too long for a socket address used to end up there).
TEST(ProgramStartUp, LockAndControlSocketLiveInThePrivateRuntimeFolder) {
    ProgramWorld world;
    testsupport::EnvScope env;
    const QString deep = world.root.filePath(QString(60, 'd') + "/" + QString(60, 'e'));
    env.set("XDG_DATA_HOME", deep.toUtf8());
    world.data = deep + "/Lumivor";
    QTemporaryDir temp;
    env.set("TMPDIR", temp.path().toUtf8());

    world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    const QString runtime = world.root.filePath("runtime/lumivor");
    EXPECT_EQ(QFileInfo(runtime).permissions() &
                  ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(QFileInfo(runtime + "/control.sock").exists());
    EXPECT_TRUE(QFileInfo(runtime + "/lumivor.lock").exists());
    EXPECT_FALSE(QFileInfo::exists(world.data + "/control.sock"));
    EXPECT_FALSE(QFileInfo::exists(world.data + "/lumivor.lock"));
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// Without a session runtime folder the fallback "<tmp>/lumivor-<uid>" is used only when it is
// the user's own: one planted by another user is refused, so nobody can pose as the program.
TEST(ProgramStartUp, AFallbackRuntimeFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    ProgramWorld world;
    testsupport::EnvScope env;
    env.unset("XDG_RUNTIME_DIR");
    QTemporaryDir temp;
    env.set("TMPDIR", temp.path().toUtf8());
    const QString planted = temp.filePath(QStringLiteral("lumivor-%1").arg(::geteuid()));
    ASSERT_TRUE(QDir().mkpath(planted));
    ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);
    ::chmod(QFile::encodeName(planted).constData(), 0777);

    QProcess* program = world.start();
    ASSERT_TRUE(waitUntil([&] { return world.log().contains("Главный экран показан"); }))
        << world.diagnostics();
    EXPECT_TRUE(world.log().contains(
        QRegularExpression("\\[WARN\\].*Командная строка недоступна: папка .*lumivor-\\d+ "
                           "принадлежит другому пользователю")))
        << world.diagnostics();
    const CliResult r = world.cli({"status"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("принадлежит другому пользователю")) << r.err.toStdString();
    EXPECT_EQ(QDir(planted).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    ASSERT_EQ(::kill(static_cast<pid_t>(program->processId()), SIGTERM), 0);
    EXPECT_TRUE(world.ended(program));
}

// A termination request while start-up still removes the routes a crashed run left behind
// ends the program in order, whichever signal it is.
TEST(ProgramStartUp, ASignalDuringTheLeftoverRouteRemovalEndsTheProgramInOrder) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ProgramWorld world;
        world.tools.add("ip", {.script = "case \"$*\" in *delete*) sleep 2;; esac"});
        ASSERT_TRUE(QDir().mkpath(world.data + "/run"));
        QFile record(world.data + "/run/host-routes.txt");
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        record.write("192.0.2.55\n");
        record.close();

        QProcess* program = world.start();
        ASSERT_TRUE(waitUntil([&] { return !world.ipCalls().isEmpty(); }, 10s))
            << world.diagnostics();
        ASSERT_EQ(::kill(static_cast<pid_t>(program->processId()), signal), 0);
        ASSERT_TRUE(world.ended(program)) << signal << world.diagnostics();
        EXPECT_EQ(program->exitStatus(), QProcess::NormalExit) << signal << world.diagnostics();
        EXPECT_EQ(program->exitCode(), 0) << signal;
        EXPECT_TRUE(world.log().contains("TIMING закрытие: старт ")) << world.diagnostics();
        EXPECT_TRUE(world.ipCalls().contains("-4 route delete 192.0.2.55/32"));
    }
}

// A core that is missing or cannot be run is said once, in Russian, with its path; no retries
// are spent on it and the status does not blame the server.
TEST(ProgramCommands, AMissingOrUnrunnableCoreIsReportedOnceWithItsPath) {
    struct Case {
        const char* name;
        bool automatic; // the automatic entry runs a latency test first
        bool keepFile;  // there, but without the right to run it
        QString text;
    };
    const Case cases[] = {
        {"missing, automatic", true, false, "Ядро VPN не найдено: "},
        {"missing, one server", false, false, "Ядро VPN не найдено: "},
        {"not runnable, automatic", true, true, "Ядро VPN не запускается: "},
    };
    for (const Case& c : cases) {
        ProgramWorld world;
        const QString core = world.app + "/core/lumivor-core";
        if (c.keepFile)
            QFile::setPermissions(core, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        else
            QFile::remove(core);
        world.start();
        ASSERT_TRUE(world.statusReaches("off")) << c.name << world.diagnostics();
        if (!c.automatic)
            ASSERT_EQ(world.cli({"select", QStringLiteral("127.0.0.1:%1").arg(world.fast.port())})
                          .exitCode,
                      0);
        const CliResult r = world.cli({"connect"}, 60s);
        EXPECT_EQ(r.exitCode, 3) << c.name;
        EXPECT_TRUE(r.err.contains(c.text + core)) << c.name << ": " << r.err.toStdString();
        const auto s = world.status();
        EXPECT_EQ(s["status"], "off") << c.name;
        // No retry follows: the message stays the only one.
        QThread::msleep(300);
        EXPECT_EQ(world.log().count(c.text), 1) << c.name << world.diagnostics();
        EXPECT_FALSE(world.log().contains("execvp")) << c.name;
    }
}

// A host route that cannot be added is a warning with the tool's own words, which the logs
// screen shows; the tunnel still comes up.
TEST(ProgramCommands, AFailedHostRouteIsAWarningWithTheToolsMessage) {
    ProgramWorld world;
    world.tools.add("ip", {.standardOutput = "default via 192.0.2.1 dev eth0 metric 100\n",
                           .script = "case \"$*\" in *add*) "
                                     "echo 'RTNETLINK answers: Operation not permitted' >&2; "
                                     "exit 2;; esac"});
    world.withRoutedServer = true;
    world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    ASSERT_EQ(world.cli({"select", QString(kDocumentationServer) + ":443"}).exitCode, 0);
    EXPECT_EQ(world.cli({"connect"}, 60s).exitCode, 0) << world.diagnostics();
    EXPECT_TRUE(world.log().contains(QRegularExpression(
        "\\[WARN\\].*Маршрут к серверу 192\\.0\\.2\\.10 не добавлен: RTNETLINK answers: "
        "Operation not permitted")))
        << world.diagnostics();
}

// Everything in the data folder is the user's alone, also in a folder an older version made
// readable by everyone.
TEST(ProgramStartUp, TheDataFolderAndEverythingInItAreForTheUserOnly) {
    ProgramWorld world;
    ASSERT_TRUE(QDir().mkpath(world.data + "/run"));
    for (const QString& folder : {world.data, world.data + "/run"})
        ::chmod(QFile::encodeName(folder).constData(), 0755);
    for (const QString& file : {world.data + "/app.log", world.data + "/run/core.log"}) {
        QFile old(file);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("[INFO] 01.01.2026 10:00:00 | старая строка\n");
        old.close();
        ::chmod(QFile::encodeName(file).constData(), 0644);
    }
    world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    ASSERT_EQ(world.cli({"select", QStringLiteral("127.0.0.1:%1").arg(world.fast.port())}).exitCode,
              0);
    ASSERT_EQ(world.cli({"connect"}, 60s).exitCode, 0) << world.diagnostics();

    QStringList open;
    QDirIterator it(world.data, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList seen;
    for (QString path = world.data; !path.isEmpty(); path = it.hasNext() ? it.next() : QString()) {
        struct stat info {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
        seen << QFileInfo(path).fileName();
        if (!S_ISLNK(info.st_mode) && (info.st_mode & 077) != 0)
            open << path;
    }
    EXPECT_TRUE(seen.contains("core.log") && seen.contains("config.json"))
        << seen.join(' ').toStdString();
    EXPECT_TRUE(open.isEmpty()) << "readable by others: " << open.join(' ').toStdString();
}

// A start while the running instance is ending waits for it to finish, then starts, instead
// of being swallowed.
TEST(ProgramStartUp, AStartDuringTheShutdownOfTheFirstStartsOnceItHasEnded) {
    ProgramWorld world;
    testsupport::EnvScope env;
    env.set("STANDIN_CORE_IGNORE_TERM_MS", "1500"); // the first one's shutdown takes a while
    QProcess* first = world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    ASSERT_EQ(world.cli({"select", QStringLiteral("127.0.0.1:%1").arg(world.fast.port())}).exitCode,
              0);
    ASSERT_EQ(world.cli({"connect"}, 60s).exitCode, 0) << world.diagnostics();
    env.unset("STANDIN_CORE_IGNORE_TERM_MS");

    ASSERT_EQ(world.cli({"quit"}).exitCode, 0);
    QProcess* second = world.start();
    ASSERT_TRUE(world.ended(first)) << world.diagnostics();
    ASSERT_TRUE(world.statusReaches("off", 20s)) << world.diagnostics();
    EXPECT_EQ(second->state(), QProcess::Running) << world.diagnostics();
    EXPECT_EQ(world.log().count("| Окно: открыто"), 2) << world.diagnostics();
}

// Whatever the service names its servers, the command line prints no control character: a
// name cannot move the cursor or rewrite the terminal, and JSON stays valid and exact.
TEST(ProgramCommands, ControlCharactersInNamesNeverReachTheTerminal) {
    ProgramWorld world;
    world.fastName = QString::fromUtf8("Evil\x1b]0;owned\x07\x1b[2J\r\xc2\x9b"
                                       "31m\x7f");
    world.start();
    ASSERT_TRUE(world.statusReaches("off")) << world.diagnostics();
    ASSERT_TRUE(waitUntil([&] { return world.status()["servers"].size() > 1; }))
        << world.diagnostics();
    const auto clean = [](const QString& text) {
        return std::none_of(text.begin(), text.end(), [](QChar c) {
            return c.category() == QChar::Other_Control && c != u'\n' && c != u'\t';
        });
    };
    // Chosen, so the readable status names it too.
    ASSERT_EQ(world.cli({"select", QStringLiteral("127.0.0.1:%1").arg(world.fast.port())}).exitCode,
              0);
    for (const QStringList& command :
         {QStringList{"status", "--json"}, QStringList{"status"}, QStringList{"ping"}}) {
        const CliResult r = world.cli(command, 60s);
        EXPECT_TRUE(clean(r.out) && clean(r.err)) << command.join(' ').toStdString();
    }
    const CliResult json = world.cli({"status", "--json"});
    const auto parsed = nlohmann::json::parse(json.out.toStdString(), nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << json.out.toStdString();
    EXPECT_EQ(QString::fromStdString(parsed["servers"][1]["title"].get<std::string>()),
              world.fastName);
    const CliResult ping = world.cli({"ping"}, 60s);
    EXPECT_TRUE(ping.out.contains("Evil\\u001b]0;owned\\u0007\\u001b[2J\\u000d\\u009b31m\\u007f"))
        << ping.out.toStdString();
}
