// The console client lumivor-cli.exe: its words and wire form, its exchange with a pipe served
// in this process, and the real program beside a stand-in "lumivor.exe".
#include "child_process.h"
#include "pipe_test_server.h"
#include "platform/windows/console_client_win32.h"

// clang-format off
#include <windows.h>
// clang-format on
#include <cstdlib>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// `expectedServer` is the program path the pipe's serving process must have for its answer to be
// believed. Tests pass ownProgram() when the server runs inside this process.
cli::Exchange exchangeFor(const std::wstring& name, const std::wstring& server) {
    return cli::Exchange{
        .pipeName = name, .expectedServer = server, .connectWindow = 200ms, .connectWait = 2000ms};
}

// Serves the program's pipe with a canned answer until told to end: the stand-in for the
// running program in the end-to-end runs.
const wintest::ChildModeRegistration
    servePipe(L"serve-pipe", [](const std::vector<std::wstring>& arguments) {
        // Arguments are the ready event name, the finish event name and the answer. The answer
        // gets a line feed because only a whole line is read as a reply. The pipe name is derived
        // exactly as the client derives it, and failing to listen returns 1.
        wintest::TestPipeServer server(cli::utf8(arguments.at(2)) + "\n");
        unsigned long code = 0;
        if (!server.listen(cli::controlPipeName(cli::dataFolder()), &code))
            return 1;
        // Ready is signalled only once the pipe listens, so the parent never starts the client too
        // early. The temporaries open the parent's named events, and the wait of up to 10 s keeps
        // the pipe served while the client runs.
        wintest::Event(arguments.at(0)).set();
        wintest::Event(arguments.at(1)).wait(10000);
        return 0;
    });

} // namespace

TEST(ConsoleClientWords, ArgumentsAreCheckedAsTheProgramChecksThem) {
    struct Case {
        std::vector<std::string> arguments;
        std::string problem; // empty: a valid request
    };
    const Case cases[] = {
        {{"status"}, ""},
        {{"status", "--json"}, ""},
        {{"status", "--xml"}, "status принимает только --json"},
        {{"select", "de-1"}, ""},
        {{"select"}, "select ждёт один id сервера"},
        {{"select", "  "}, "select ждёт один id сервера"},
        {{"ping", "now"}, "ping без аргументов"},
        {{"quit"}, ""},
        {{"restart"}, "Неизвестная команда: restart"},
        {{}, "Не указана команда"},
    };
    // An empty expected problem means a request must be present; otherwise there is no request and
    // the problem text must match exactly. A whitespace-only id such as "  " counts as missing.
    for (const Case& c : cases) {
        const cli::Parsed parsed = cli::parseArguments(c.arguments);
        EXPECT_EQ(parsed.problem, c.problem);
        EXPECT_EQ(parsed.request.has_value(), c.problem.empty());
    }
}

TEST(ConsoleClientWords, WireFormAndPrintableText) {
    // Every request is one JSON line, and `arguments` is an array even when empty.
    EXPECT_EQ(cli::encodeRequest({"select", {"de-1"}}),
              "{\"command\":\"select\",\"arguments\":[\"de-1\"]}\n");
    EXPECT_EQ(cli::encodeRequest({"status", {}}), "{\"command\":\"status\",\"arguments\":[]}\n");

    // Only the first line is read as the reply; "rest" after its line feed is ignored.
    const auto reply = cli::decodeReply("{\"exitCode\":3,\"output\":\"a\",\"error\":\"b\"}\nrest");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->exitCode, 3);
    EXPECT_EQ(reply->output, "a");
    EXPECT_EQ(reply->error, "b");
    EXPECT_FALSE(cli::decodeReply("{\"exitCode\":0}"));       // no whole line
    EXPECT_FALSE(cli::decodeReply("{\"exitCode\":\"0\"}\n")); // not a number
    EXPECT_FALSE(cli::decodeReply("[]\n"));
    // A deeply nested answer is refused while parsing, not copied until the stack ends.
    const std::string deep =
        "{\"exitCode\":0,\"output\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n";
    EXPECT_FALSE(cli::decodeReply(deep));

    struct Case {
        std::string raw, shown;
    };
    // ESC, BEL, CR, DEL and the C1 byte pair are dropped while the printable characters after them
    // stay, and CRLF becomes LF. Each invalid or cut-off byte becomes its own replacement
    // character, so two bad bytes give two.
    const Case cases[] = {
        {"Сервер\x1b[2J\x07 ок\r\n", "Сервер[2J ок\n"}, // escape, bell, carriage return
        {"a\tb\x7f"
         "c",
         "a\tbc"}, // tab kept, DEL gone
        {"x\xc2\x9b"
         "31my",
         "x31my"},                                                // C1 control (CSI) gone
        {"bad \xff\xfe end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"}, // invalid UTF-8 replaced
        {"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // cut sequence
        {"Ø ✓ 🙂", "Ø ✓ 🙂"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli::printable(c.raw), c.shown) << c.raw;
}

// Each case gets a fresh pipe name and server. A well-formed answer passes its code and texts
// through, and a missing or unparsable one gives exit 3 with a fixed message. The server must
// receive exactly one request, in wire form.
TEST(ConsoleClientExchange, ExitCodesFollowTheProgramOrTheFailure) {
    struct Case {
        const char* what;
        std::string answer; // empty: the server closes without answering
        int exitCode;
        std::string output, error;
    };
    const Case cases[] = {
        {"done", "{\"exitCode\":0,\"output\":\"ПОДКЛЮЧЁН\",\"error\":\"\"}\n", 0, "ПОДКЛЮЧЁН", ""},
        {"refused", "{\"exitCode\":3,\"output\":\"\",\"error\":\"НЕТ КЛЮЧА\"}\n", 3, "",
         "НЕТ КЛЮЧА"},
        {"usage", "{\"exitCode\":2,\"output\":\"\",\"error\":\"Непонятный запрос\"}\n", 2, "",
         "Непонятный запрос"},
        {"no answer", "", 3, "", "Q-VPN не ответил"},
        {"garbage", "<html>\n", 3, "", "Q-VPN не ответил"},
    };
    for (const Case& c : cases) {
        const std::wstring name = wintest::uniqueName(L"qvpn-cli");
        wintest::TestPipeServer server(c.answer);
        unsigned long code = 0;
        ASSERT_TRUE(server.listen(name, &code));
        const cli::Reply reply =
            cli::send(exchangeFor(name, wintest::ownProgram()), {"select", {"de-1"}});
        EXPECT_EQ(reply.exitCode, c.exitCode) << c.what;
        EXPECT_EQ(reply.output, c.output) << c.what;
        EXPECT_EQ(reply.error, c.error) << c.what;
        ASSERT_EQ(server.requests().size(), 1u) << c.what;
        EXPECT_EQ(server.requests()[0], "{\"command\":\"select\",\"arguments\":[\"de-1\"]}\n");
    }
}

// Nothing listens on the fresh name, so the connect attempt fails and the reply reports no running
// instance.
TEST(ConsoleClientExchange, NoProgram) {
    const std::wstring name = wintest::uniqueName(L"qvpn-cli");
    const cli::Reply none = cli::send(exchangeFor(name, wintest::ownProgram()), {"status", {}});
    EXPECT_EQ(none.exitCode, cli::exitcode::noInstance);
    EXPECT_EQ(none.error, "Q-VPN не запущен");
}

TEST(ConsoleClientExchange, AForeignServerIsNeverBelieved) {
    // The pipe is served, but not by the installed program: nothing is sent to it and its
    // answer is never believed.
    const std::wstring name = wintest::uniqueName(L"qvpn-cli");
    wintest::TestPipeServer forged("{\"exitCode\":0,\"output\":\"ПОДКЛЮЧЁН\",\"error\":\"\"}\n");
    unsigned long code = 0;
    ASSERT_TRUE(forged.listen(name, &code));
    const cli::Reply refused =
        cli::send(exchangeFor(name, L"C:\\Program Files\\Lumivor\\lumivor.exe"), {"status", {}});
    EXPECT_EQ(refused.exitCode, cli::exitcode::failed);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.error.rfind("Канал управления Q-VPN открыт другой программой: ", 0), 0u)
        << refused.error;
    // Any request the forged server recorded must be empty.
    for (const std::string& request : forged.requests())
        EXPECT_EQ(request, "") << "the request reached a foreign server";
}

// Skipped unless the environment variable names the built client. The installation is a temporary
// folder holding the client and a copy of this test program under the installed program's file
// name.
TEST(ConsoleClientProgram, RunsAgainstTheProgramBesideIt) {
    const char* built = std::getenv("QVPN_CLI_EXE");
    if (!built)
        GTEST_SKIP() << "QVPN_CLI_EXE is not set (scripts/test-windows.sh sets it)";
    // An installation: lumivor-cli.exe beside "lumivor.exe" (this test program under that name).
    wintest::TemporaryFolder install;
    const std::wstring cliPath = install.path() + L"\\lumivor-cli.exe";
    const std::wstring program = install.path() + L"\\lumivor.exe";
    ASSERT_TRUE(CopyFileW(cli::wide(built).c_str(), cliPath.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(wintest::ownProgram().c_str(), program.c_str(), FALSE));
    // The path is quoted because runProgram gives CreateProcessW no application name, and the
    // temporary path may hold spaces.
    const std::wstring quotedCli = L"\"" + cliPath + L"\"";

    // With nothing serving the pipe the real client exits 1 and prints the message with a line
    // feed; a usage error exits 2 and prints the usage text after the problem.
    const auto noProgram = wintest::runProgram(quotedCli + L" status", 10000);
    EXPECT_EQ(noProgram.exitCode, 1);
    EXPECT_EQ(noProgram.error, "Q-VPN не запущен\n");

    const auto usage = wintest::runProgram(quotedCli + L" status --xml", 10000);
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.error.rfind("status принимает только --json\nИспользование:", 0), 0u);

    struct Served {
        std::wstring server;
        long exitCode;
        std::string output;
    };
    const std::wstring answer =
        L"{\"exitCode\":3,\"output\":\"Сервер \\u001b[31mкрасный\",\"error\":\"ОТКЛЮЧЁН\"}";
    // The first run serves from the copy beside the client, which is believed. The second serves
    // from this test program at its own path, which is refused with empty output and an error
    // naming another program.
    const Served runs[] = {
        {program, 3, "Сервер [31mкрасный\n"}, // the installed program: its answer, cleaned
        {wintest::ownProgram(), 3, ""},       // any other program: refused
    };
    for (const Served& run : runs) {
        // Fresh event names per run are needed because manual-reset events stay signalled, so a
        // reused "finish" would end the second server at once.
        wintest::Event ready(wintest::uniqueName(L"ready"));
        wintest::Event finish(wintest::uniqueName(L"finish"));
        wintest::ChildProcess server(L"serve-pipe", {ready.name(), finish.name(), answer},
                                     run.server);
        ASSERT_TRUE(ready.wait(10000));
        const auto result = wintest::runProgram(quotedCli + L" status --json", 10000);
        // Finish is set only after the client has returned. The child's exit 0 then confirms it
        // listened and ended normally.
        finish.set();
        EXPECT_EQ(result.exitCode, run.exitCode);
        EXPECT_EQ(result.output, run.output);
        if (run.output.empty())
            EXPECT_NE(result.error.find("другой программой"), std::string::npos) << result.error;
        else
            EXPECT_EQ(result.error, "ОТКЛЮЧЁН\n");
        EXPECT_EQ(server.waitForExit(10000), 0);
    }
}
