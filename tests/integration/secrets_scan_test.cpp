// No secret leaves the places made for it. A whole run with real parts (the controller over the
// real account and subscription clients against a local HTTPS service, the real latency tester
// and runner with the stand-in core, the real log and stores) goes through a trial, an e-mail
// login, a connection to the automatic entry, a core crash and its reconnection, and the saving
// of the logs through the logs screen; then everything the program wrote or showed (the command
// line's status answers included) is searched for the keys, the server UUIDs and the unmasked
// e-mail address.
#include "app/commands.h"
#include "core/access_key.h"
#include "support/env_scope.h"
#include "support/real_controller_world.h"
#include "ui/logs_screen.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextEdit>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using testsupport::RealControllerOptions;
using testsupport::RealControllerWorld;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// Distinctive values, so that any copy of one, whole, is found.
const QString kTrialKey = QStringLiteral("TrialKey-7f3e9a1c5b2d4e60");
const QString kLoginKey = QStringLiteral("LoginKey-c0ffee1234abcd99");
const QString kEmail = QStringLiteral("secret.person.8842@mailbox-example.org");
const QString kCode = QStringLiteral("493817");
// Each key's subscription has servers of its own.
const QStringList kTrialUuids = {QStringLiteral("a1b2c3d4-1111-4aaa-8bbb-7ee1a1a1a001"),
                                 QStringLiteral("a1b2c3d4-2222-4aaa-8bbb-7ee1a1a1a002")};
const QStringList kLoginUuids = {QStringLiteral("b5c6d7e8-3333-4ccc-9ddd-7ee1b2b2b003"),
                                 QStringLiteral("b5c6d7e8-4444-4ccc-9ddd-7ee1b2b2b004")};

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One place the program wrote or showed, and which secrets it must not hold.
struct Exhibit {
    QString name;
    QByteArray text;
};

// The secrets found in `text`, by name. Percent-encoded and JSON-escaped copies count too.
QStringList secretsIn(const QByteArray& text, const QStringList& secrets) {
    QStringList found;
    for (const QString& secret : secrets) {
        const QByteArray plain = secret.toUtf8();
        const QByteArray encoded = QUrl::toPercentEncoding(secret);
        if (text.contains(plain) || text.contains(encoded) ||
            QString::fromUtf8(text).contains(secret, Qt::CaseInsensitive))
            found << secret;
    }
    return found;
}

QStringList allSecrets() {
    return QStringList{kTrialKey, kLoginKey, kEmail} + kTrialUuids + kLoginUuids;
}

// The account API of this run: a trial, an e-mail login, and each key's own two servers (the
// world's stand-in VPN server and a slower one) so the automatic entry is chosen by a real
// latency test.
LocalServer::Response answer(const LocalServer::Request& r, quint16 fastPort, quint16 slowPort) {
    const QString action = r.queryItem("a");
    const QString key = r.queryItem("k");
    if (action == "sub") {
        const QStringList* uuids = key == kTrialKey   ? &kTrialUuids
                                   : key == kLoginKey ? &kLoginUuids
                                                      : nullptr;
        if (!uuids)
            return LocalServer::Response{.status = 404, .body = "{}"};
        return testsupport::subscriptionAnswer(
            testsupport::vlessLink(fastPort, "🇩🇪 Frankfurt", (*uuids)[0]) + "\n" +
            testsupport::vlessLink(slowPort, "🇩🇪 Frankfurt", (*uuids)[1]) + "\n");
    }
    if (action == "app_trial")
        return LocalServer::Response{.body = R"({"key":")" + kTrialKey.toUtf8() +
                                             R"(","free_day":true})"};
    if (action == "app_code")
        return LocalServer::Response{.body = R"({"ok":true})"};
    if (action == "app_login") {
        const auto body = nlohmann::json::parse(r.body.toStdString(), nullptr, false);
        if (body.is_object() && body.value("email", "") == kEmail.toStdString() &&
            body.value("code", "") == kCode.toStdString())
            return LocalServer::Response{.body = R"({"key":")" + kLoginKey.toUtf8() + R"("})"};
        return LocalServer::Response{.status = 403, .body = R"({"error":"bad code"})"};
    }
    if (action == "renew_info") {
        if (key == kLoginKey)
            return LocalServer::Response{.body = R"({"found":true,"email":")" + kEmail.toUtf8() +
                                                 R"("})"};
        return LocalServer::Response{.body = R"({"found":false})"};
    }
    if (action == "app_msg")
        return LocalServer::Response{.body = R"({"messages":[]})"};
    return LocalServer::Response{.status = 400, .body = "{}"};
}

// What the command line's "status" and "status --json" print for this controller, as the
// running instance's command handler answers them.
QByteArray statusOutput(AppController* controller) {
    CommandHandler handler(
        controller, [] { return true; }, [] {});
    QByteArray out;
    for (const QStringList& arguments : {QStringList{}, QStringList{QStringLiteral("--json")}}) {
        const ControlReply reply =
            runTask(handler.handle(ControlRequest{QStringLiteral("status"), arguments}), 5s);
        EXPECT_EQ(reply.exitCode, 0) << reply.error.toStdString();
        out += reply.output.toUtf8() + "\n" + reply.error.toUtf8() + "\n";
    }
    return out;
}

} // namespace

TEST(SecretScan, AWholeRunLeavesNoKeyServerUuidOrEmailInWhatItWritesOrShows) {
    // One temporary root for everything this run writes: the data folder and the home whose
    // Desktop receives the saved logs.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString desktop = root.filePath("home/Desktop");
    ASSERT_TRUE(QDir().mkpath(desktop));
    testsupport::EnvScope env;
    env.unset("USERPROFILE");
    env.set("HOME", root.filePath("home").toUtf8());

    RealControllerWorld world(
        RealControllerOptions{.dataDir = root.filePath("Lumivor"), .realLatencyTest = true});
    StandinVpnServer slow{40};
    const quint16 fastPort = world.server.port();
    const quint16 slowPort = slow.port();
    world.apiAnswer = [fastPort, slowPort](const LocalServer::Request& r) {
        return answer(r, fastPort, slowPort);
    };
    AppController* controller = world.controller.get();
    std::vector<Exhibit> shown; // what the screen or the command line showed along the way
    const auto showNow = [&](const QString& moment) {
        shown.push_back(
            {"configuration summary (" + moment + ")", controller->configSummary().toUtf8()});
        shown.push_back({"command line status (" + moment + ")", statusOutput(controller)});
    };

    // First start: no key, so a trial is fetched.
    runTask(controller->init(), 30s);
    ASSERT_TRUE(waitUntil([&] { return controller->state().maskedKey == maskKey(kTrialKey); }, 15s))
        << world.logText();
    ASSERT_TRUE(waitUntil([&] { return controller->state().servers.size() == 3; }, 15s))
        << world.logText(); // "auto" and the two servers
    showNow("trial");

    // An e-mail login replaces the trial key with the account's.
    EXPECT_EQ(runTask(controller->requestCode(kEmail), 15s), std::nullopt);
    const std::optional<QString> loginError =
        runTask(controller->loginWithCode(kEmail, kCode), 30s);
    ASSERT_EQ(loginError, std::nullopt) << loginError.value_or("").toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            const AppState& s = controller->state();
            return s.maskedKey == maskKey(kLoginKey) && s.email.has_value() &&
                   s.servers.size() == 3;
        },
        15s))
        << world.logText();

    // Connect to the automatic entry: a latency test of its two endpoints picks one.
    ASSERT_TRUE(controller->state().servers.front().isAuto);
    runTask(controller->toggle(), 60s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected, 30s)) << world.logText();
    runTask(controller->pingAll(), 60s);
    showNow("connected");

    // The core crashes; the retry brings the tunnel back with a new core.
    const qint64 firstCore = world.corePid();
    ASSERT_GT(firstCore, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(firstCore), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return controller->state().status != VpnStatus::connected; }, 10s))
        << world.logText();
    ASSERT_TRUE(waitUntil(
        [&] {
            world.time.advance(1s);
            return controller->state().status == VpnStatus::connected &&
                   world.corePid() != firstCore && world.corePid() > 0;
        },
        60s))
        << world.logText();
    showNow("reconnected");

    // Saving the logs for support, through the logs screen's own button.
    LogsScreen logs(controller, controller->coreLogFile());
    ASSERT_EQ(LogsScreen::saveFolder(), desktop);
    const std::optional<QString> saved = logs._save();
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(QFileInfo(*saved).absolutePath(), desktop);
    const QByteArray savedText = readAll(*saved);
    // Both logs are in it: the run's lines and the core's.
    EXPECT_TRUE(savedText.contains(maskKey(kLoginKey).toUtf8())) << savedText.toStdString();
    EXPECT_TRUE(savedText.contains("========= ЯДРО XRAY =========\n")) << savedText.toStdString();
    EXPECT_FALSE(savedText.contains("Журнал ядра пуст")) << savedText.toStdString();
    shown.push_back({"logs screen, application tab", logs.textArea()->toPlainText().toUtf8()});
    logs.selectTab(1);
    shown.push_back({"logs screen, core tab", logs.textArea()->toPlainText().toUtf8()});

    // The configuration the running core reads is the one file that must hold the server's
    // UUID; no key or e-mail belongs there, and only the user may read it.
    const QString coreConfig = world.runner->configFile();
    const QByteArray config = readAll(coreConfig);
    ASSERT_FALSE(config.isEmpty());
    // The scan finds what is there: the proof that it would catch a leak.
    EXPECT_FALSE(secretsIn(config, kLoginUuids).isEmpty());
    EXPECT_EQ(secretsIn(config, {kTrialKey, kLoginKey, kEmail}), QStringList());
    EXPECT_EQ(QFileInfo(coreConfig).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                   QFileDevice::WriteOther),
              0);
    // The key file holds the key, readable by the user only.
    const QString keyFile = world.keyStore.file();
    EXPECT_EQ(secretsIn(readAll(keyFile), {kLoginKey}), QStringList{kLoginKey});
    EXPECT_EQ(QFileInfo(keyFile).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                   QFileDevice::WriteOther),
              0);

    // Everything else: the logs, every other file under the root (the data and run folders, the
    // saved logs on the Desktop), and what was shown.
    std::vector<Exhibit> exhibits = shown;
    exhibits.push_back({"app log lines", world.log.lines().join('\n').toUtf8()});
    QFileDevice::Permissions emailFileMode;
    bool sawAppLog = false;
    bool sawCoreLog = false;
    bool sawSavedLogs = false;
    QDirIterator files(root.path(), QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString canonical = QFileInfo(path).canonicalFilePath();
        sawAppLog |= canonical == QFileInfo(world.log.file()).canonicalFilePath();
        sawCoreLog |= canonical == QFileInfo(world.runner->logFile()).canonicalFilePath();
        sawSavedLogs |= canonical == QFileInfo(*saved).canonicalFilePath();
        if (canonical == QFileInfo(coreConfig).canonicalFilePath())
            continue;
        QByteArray text = readAll(path);
        if (canonical == QFileInfo(keyFile).canonicalFilePath()) {
            // The key file may hold the current key only.
            exhibits.push_back({path, text.replace(kLoginKey.toUtf8(), QByteArray())});
            continue;
        }
        if (canonical == QFileInfo(world.emailStore.file()).canonicalFilePath()) {
            // The account's e-mail is stored by design (it is shown, masked, at the next start
            // without asking the service); it may hold that address only.
            emailFileMode = QFileInfo(path).permissions();
            exhibits.push_back({path, text.replace(kEmail.toUtf8(), QByteArray())});
            continue;
        }
        exhibits.push_back({path, text});
    }
    // The stored e-mail is readable by the user only, like the key file.
    EXPECT_EQ(emailFileMode & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0)
        << std::hex << int(emailFileMode);
    EXPECT_TRUE(sawAppLog) << "app.log was not written";
    EXPECT_TRUE(sawCoreLog) << "core.log was not written";
    EXPECT_TRUE(sawSavedLogs) << "the saved logs were not found under the root";
    EXPECT_FALSE(readAll(world.runner->logFile()).isEmpty());

    for (const Exhibit& exhibit : exhibits)
        EXPECT_EQ(secretsIn(exhibit.text, allSecrets()), QStringList())
            << exhibit.name.toStdString() << ":\n"
            << exhibit.text.left(4000).toStdString();

    // The run really went through its steps (the log and the status tell them, masked).
    const QString logText = world.log.lines().join('\n');
    EXPECT_TRUE(logText.contains(maskKey(kLoginKey))) << logText.toStdString();
    const QByteArray status = statusOutput(controller);
    EXPECT_TRUE(status.contains(maskKey(kLoginKey).toUtf8())) << status.toStdString();
    EXPECT_TRUE(status.contains(R"("status":"connected")")) << status.toStdString();
    EXPECT_TRUE(status.contains(AppController::maskEmail(kEmail).toUtf8())) << status.toStdString();
}
