// The running instance's answers about the leak protection: the `allow-lan` command and its exit
// codes, and the protection in `status` (readable and --json), over a real controller with fakes.
#include "app/command_line.h"
#include "app/commands.h"
#include "support/ui_fixture.h"

#include <QDir>
#include <gtest/gtest.h>

using testsupport::runTask;
using uifixture::Fixture;

namespace {

const QString kBlocked = QStringLiteral("Интернет заблокирован до подключения VPN");

struct Commands {
    explicit Commands(Fixture& f)
        : handler(
              f.controller.get(), [] { return true; }, [] {}) {}
    ControlReply run(QString command, QStringList arguments = {}) {
        return runTask(handler.handle(ControlRequest{std::move(command), std::move(arguments)}));
    }
    CommandHandler handler;
};

std::vector<std::string> lastKeys(const nlohmann::ordered_json& object, std::size_t count) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return {keys.end() - static_cast<std::ptrdiff_t>(std::min(count, keys.size())), keys.end()};
}

} // namespace

TEST(AllowLanCommand, ChangesTheStoredChoiceWithTheUsualExitCodes) {
    Fixture f;
    f.guardLeaks = true;
    f.started();
    Commands commands(f);
    struct Case {
        QStringList arguments;
        int exitCode;
        std::optional<bool> allowLan; // afterwards; none: unchanged
        QString text;
    };
    const std::vector<Case> cases = {
        {{"on"}, exitcode::done, true, "Локальная сеть разрешена"},
        {{"off"}, exitcode::done, false, "Локальная сеть запрещена"},
        {{"on"}, exitcode::done, true, "Локальная сеть разрешена"},
        {{"maybe"}, exitcode::usage, std::nullopt, "allow-lan ждёт on или off"},
        {{}, exitcode::usage, std::nullopt, "allow-lan ждёт on или off"},
        {{"off", "now"}, exitcode::usage, std::nullopt, "allow-lan ждёт on или off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const bool before = f.controller->allowLan;
        const ControlReply reply = commands.run(QStringLiteral("allow-lan"), c.arguments);
        EXPECT_EQ(reply.exitCode, c.exitCode);
        EXPECT_TRUE((reply.output + reply.error).contains(c.text))
            << (reply.output + reply.error).toStdString();
        EXPECT_EQ(f.controller->allowLan, c.allowLan.value_or(before));
        EXPECT_EQ(runTask(f.allowLanStore.read()),
                  f.controller->allowLan ? QStringLiteral("1") : QStringLiteral("0"));
    }

    // A choice that cannot be stored is a failure, and nothing changes.
    QFile::remove(f.allowLanStore.file());
    QDir().mkpath(f.allowLanStore.file());
    const ControlReply refused = commands.run(QStringLiteral("allow-lan"), {QStringLiteral("off")});
    EXPECT_EQ(refused.exitCode, exitcode::failed);
    EXPECT_FALSE(refused.error.isEmpty());
    EXPECT_TRUE(f.controller->allowLan);
}

TEST(StatusCommand, ProtectionAndLanChoiceComeLastAndFollowTheTunnel) {
    Fixture f;
    f.guardLeaks = true;
    f.started();
    Commands commands(f);
    const auto json = [&] {
        const ControlReply reply = commands.run(QStringLiteral("status"), {"--json"});
        EXPECT_EQ(reply.exitCode, exitcode::done);
        return nlohmann::ordered_json::parse(reply.output.toStdString());
    };
    const auto text = [&] { return commands.run(QStringLiteral("status")).output; };

    nlohmann::ordered_json s = json();
    EXPECT_EQ(lastKeys(s, 3), (std::vector<std::string>{"version", "protection", "allowLan"}));
    EXPECT_EQ(s["protection"], "off");
    EXPECT_EQ(s["allowLan"], false);

    commands.run(QStringLiteral("allow-lan"), {QStringLiteral("on")});
    f.connect();
    s = json();
    EXPECT_EQ(s["protection"], "on");
    EXPECT_EQ(s["allowLan"], true);
    EXPECT_FALSE(text().contains(kBlocked));

    // The core dies: blocked until it is back.
    f.runner.exitCore(1, QStringLiteral("panic"));
    f.settle();
    EXPECT_EQ(json()["protection"], "blocking");
    EXPECT_TRUE(text().contains(kBlocked)) << text().toStdString();

    runTask(f.controller->toggle());
    EXPECT_EQ(json()["protection"], "off");
    EXPECT_FALSE(text().contains(kBlocked));
}
