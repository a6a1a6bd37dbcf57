// Start at logon: the scheduled task through fake schtasks and PowerShell, and the XDG entry in
// a temporary configuration folder. Nothing here touches the machine's real autostart.
#include "core/app_log.h"
#include "platform/windows/console_text.h"
#include "platform/windows/windows_autostart.h"
#include "support/fake_tools.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include "platform/linux/xdg_autostart.h"
#endif

using ::testing::ElementsAre;
using testsupport::runTask;

namespace {

const QString kRegisterScript =
    "$ErrorActionPreference = 'Stop'\n"
    "$exe = $env:LV_EXE\n"
    "$user = [Security.Principal.WindowsIdentity]::GetCurrent().Name\n"
    "$action = New-ScheduledTaskAction -Execute $exe -Argument '--autostart' -WorkingDirectory "
    "(Split-Path -Parent $exe)\n"
    "$trigger = New-ScheduledTaskTrigger -AtLogOn -User $user\n"
    "$trigger.Delay = 'PT5S'\n"
    "$principal = New-ScheduledTaskPrincipal -UserId $user -LogonType Interactive -RunLevel "
    "Highest\n"
    "$settings = New-ScheduledTaskSettingsSet -ExecutionTimeLimit ([TimeSpan]::Zero) "
    "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -MultipleInstances IgnoreNew\n"
    "Register-ScheduledTask -TaskName 'FalcoraVPN' -Action $action -Trigger $trigger -Principal "
    "$principal -Settings $settings -Force | Out-Null\n"
    "exit 0\n";
const QString kRemoveCommand = "Unregister-ScheduledTask -TaskName 'FalcoraVPN' -Confirm:$false "
                               "-ErrorAction SilentlyContinue; exit 0";

// Builds the minimal XML that `schtasks /Query /XML` would print for a task with one Exec action,
// inserting the command as given; callers escape the path themselves so each test controls exactly
// which XML escaping appears.
QString taskXml(const QString& command) {
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task><Actions><Exec><Command>" + command +
           "</Command><Arguments>--autostart</Arguments></Exec></Actions></Task>\n";
}

// Each test first registers fake answers for schtasks and/or powershell, then drives `autostart`
// through `runTask` and inspects the recorded calls and the log.
class WindowsAutostartTest : public ::testing::Test {
protected:
    void schtasks(int exitCode, const QByteArray& output) {
        FakeTools::Behaviour query;
        query.exitCode = exitCode;
        query.standardOutput = output;
        tools.add("schtasks", query);
    }
    // Defaults to a successful run; `LV_EXE` is recorded on every call so tests can check that the
    // path reached PowerShell through the environment and not through the script text.
    void powershell(int exitCode = 0, const QByteArray& error = {}) {
        FakeTools::Behaviour shell;
        shell.exitCode = exitCode;
        shell.standardError = error;
        shell.recordEnvironment = {"LV_EXE"};
        tools.add("powershell", shell);
    }
    // Keeps everything after the first " | " of each log line, so a line "prefix | Автозапуск:
    // text" compares as "Автозапуск: text" regardless of what the prefix holds.
    std::vector<QString> logLines() const {
        std::vector<QString> lines;
        for (const QString& line : log.lines())
            lines.push_back(line.section(" | ", 1));
        return lines;
    }

    // Members are built in declaration order: `dir` must exist before `log` takes a path inside
    // it, and `log` before `autostart`, which is given it.
    QTemporaryDir dir;
    AppLog log{dir.filePath("app.log")};
    FakeTools tools;
    // A path with spaces, Cyrillic letters and characters PowerShell would read as code.
    const QString exe = "C:\\Program Files\\Кью ВПН $(calc) 'x'\\lumivor.exe";
    WindowsAutostart autostart{exe, log};
};

} // namespace

// A failing query (exit code 1) must read as "disabled", not as an error, and must not trigger any
// registration; the query arguments are checked exactly.
TEST_F(WindowsAutostartTest, NoTaskMeansDisabledAndRegistersNothing) {
    schtasks(1, "ERROR: The system cannot find the file specified.");
    powershell();
    EXPECT_FALSE(runTask(autostart.isEnabled()));
    ASSERT_EQ(tools.calls("schtasks").size(), 1u);
    EXPECT_THAT(tools.calls("schtasks")[0].arguments,
                ElementsAre("/Query", "/TN", "FalcoraVPN", "/XML"));
    EXPECT_TRUE(tools.calls("powershell").empty());
}

// The matching must ignore letter case and undo XML escaping (`'` arrives as `&apos;`); a match
// means no repair, so neither PowerShell nor the log is touched.
TEST_F(WindowsAutostartTest, TaskForThisPathInOtherLetterCaseIsLeftAlone) {
    // The XML escapes the quote marks of the path.
    QString inXml = exe.toUpper();
    inXml.replace("'", "&apos;");
    schtasks(0, taskXml(inXml).toUtf8());
    powershell();
    EXPECT_TRUE(runTask(autostart.isEnabled()));
    EXPECT_TRUE(tools.calls("powershell").empty());
    EXPECT_TRUE(logLines().empty());
}

// A task pointing elsewhere still counts as enabled, but it is re-registered with the same script
// `setEnabled(true)` runs, and one log line says so.
TEST_F(WindowsAutostartTest, TaskForAnotherPathIsRegisteredAgain) {
    schtasks(0, taskXml("D:\\Old\\lumivor.exe").toUtf8());
    powershell();
    EXPECT_TRUE(runTask(autostart.isEnabled()));
    EXPECT_THAT(logLines(), ElementsAre("Автозапуск: путь в задаче устарел, обновляю"));
    const auto calls = tools.calls("powershell");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments.last(), kRegisterScript);
}

// Prepends the FF FE byte-order mark and appends the raw 16-bit code units (two bytes each), so
// the query output must be decoded as UTF-16 before the path is compared.
TEST_F(WindowsAutostartTest, QueryOutputInUtf16IsUnderstood) {
    const QString xml = taskXml(exe.toHtmlEscaped());
    QByteArray utf16("\xFF\xFE", 2);
    utf16.append(reinterpret_cast<const char*>(xml.utf16()), xml.size() * 2);
    schtasks(0, utf16);
    powershell();
    EXPECT_TRUE(runTask(autostart.isEnabled()));
    EXPECT_TRUE(tools.calls("powershell").empty());
}

// A repair that fails inside `isEnabled` is not swallowed: the query itself throws
// `AutostartError`.
TEST_F(WindowsAutostartTest, FailedRepairIsTheFailureOfTheQuery) {
    schtasks(0, taskXml("D:\\Old\\lumivor.exe").toUtf8());
    powershell(1, "Access is denied.\r\n");
    EXPECT_THROW(runTask(autostart.isEnabled()), AutostartError);
}

// Both calls use the same leading PowerShell switches; the path is absent from every script
// argument and present only as `LV_EXE`, so quotes and `$(calc)` in it are never parsed as code.
TEST_F(WindowsAutostartTest, EnableAndDisableRunTheExactScriptsWithThePathInTheEnvironment) {
    powershell();
    runTask(autostart.setEnabled(true));
    runTask(autostart.setEnabled(false));
    const auto calls = tools.calls("powershell");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0].arguments, ElementsAre("-NoProfile", "-ExecutionPolicy", "Bypass",
                                                "-Command", kRegisterScript));
    EXPECT_THAT(calls[1].arguments, ElementsAre("-NoProfile", "-ExecutionPolicy", "Bypass",
                                                "-Command", kRemoveCommand));
    for (const auto& call : calls) {
        EXPECT_EQ(call.environment.value("LV_EXE"), exe);
        EXPECT_FALSE(call.arguments.last().contains("Кью"));
    }
}

// The error message is the fixed prefix plus the standard error with the leading spaces and
// trailing CR LF removed.
TEST_F(WindowsAutostartTest, FailingScriptReportsItsTrimmedErrorOutput) {
    powershell(1, "  Register-ScheduledTask : Access is denied.\r\n");
    try {
        runTask(autostart.setEnabled(true));
        ADD_FAILURE() << "no error";
    } catch (const AutostartError& e) {
        EXPECT_EQ(e.message, "Автозапуск: Register-ScheduledTask : Access is denied.");
    }
}

TEST_F(WindowsAutostartTest, RussianErrorOutputIsReadInTheConsolesCodePage) {
    const QString message = "Register-ScheduledTask : Отказано в доступе. Ёлка";
    QByteArray cp866; // what PowerShell writes on a Russian console
    // Hand-encodes the message: ASCII passes through, U+0410..U+043F map to 0x80 onward (Б U+0411
    // becomes 0x81), U+0440..U+044F map to 0xE0 onward (р becomes 0xE0), and Ё becomes 0xF0; any
    // other character would be dropped.
    for (const QChar c : message) {
        const char16_t u = c.unicode();
        if (u < 0x80)
            cp866 += char(u);
        else if (u >= 0x0410 && u <= 0x043F)
            cp866 += char(0x80 + (u - 0x0410));
        else if (u >= 0x0440 && u <= 0x044F)
            cp866 += char(0xE0 + (u - 0x0440));
        else if (u == 0x0401)
            cp866 += char(0xF0);
    }
    // Equal lengths prove that no character of the message fell outside the ranges above.
    ASSERT_EQ(cp866.size(), message.size());
    powershell(1, cp866 + "\r\n");
    // The code page is the fourth constructor argument; the same 60-second duration is given to
    // both instances so that only the code page differs.
    WindowsAutostart russian(exe, log, std::chrono::seconds(60), kCyrillicDosCodePage);
    try {
        runTask(russian.setEnabled(true));
        ADD_FAILURE() << "no error";
    } catch (const AutostartError& e) {
        EXPECT_EQ(e.message, "Автозапуск: " + message);
    }
    // The same text from a tool writing UTF-8.
    powershell(1, message.toUtf8());
    WindowsAutostart utf8(exe, log, std::chrono::seconds(60), kUtf8CodePage);
    try {
        runTask(utf8.setEnabled(false));
        ADD_FAILURE() << "no error";
    } catch (const AutostartError& e) {
        EXPECT_EQ(e.message, "Автозапуск: " + message);
    }
}

// 0x80..0xAF is 48 bytes (32 capitals and the first 16 small letters) and 0xE0..0xF1 is 18 more
// (the last 16 small letters, then Ё and ё), matching the 66 letters expected.
TEST(ConsoleText, CodePage866CoversTheRussianAlphabet) {
    QByteArray all;
    for (int byte = 0x80; byte <= 0xAF; ++byte)
        all += char(byte);
    for (int byte = 0xE0; byte <= 0xF1; ++byte)
        all += char(byte);
    EXPECT_EQ(decodeConsoleText(all, kCyrillicDosCodePage),
              "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюяЁё");
    EXPECT_EQ(decodeConsoleText("\xFC 5", kCyrillicDosCodePage), "№ 5");
}

// The fake folder holds no tools here because none were added, so both lookups fail; each call
// must throw rather than report "disabled" or succeed.
TEST(WindowsAutostartTools, MissingToolsAreErrorsNotAnswers) {
    // Only the fake folder and nothing else on PATH: neither tool exists.
    FakeTools tools;
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", tools.folder().toUtf8());
    QTemporaryDir dir;
    AppLog log(dir.filePath("app.log"));
    WindowsAutostart autostart("C:\\Q\\lumivor.exe", log);
    EXPECT_THROW(runTask(autostart.isEnabled()), AutostartError);
    EXPECT_THROW(runTask(autostart.setEnabled(true)), AutostartError);
    // PATH is restored so later tests in the same process find their tools again.
    qputenv("PATH", path);
}

#ifndef _WIN32

namespace {

// `config` serves as the configuration root passed to `XdgAutostart`; the entry lives under its
// `autostart` subfolder.
class XdgAutostartTest : public ::testing::Test {
protected:
    QString entry() const { return config.filePath("autostart/lumivor.desktop"); }
    // A missing or unreadable file yields an empty array, so tests can compare text without
    // checking existence first.
    QByteArray entryText() const {
        QFile file(entry());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir config;
    QTemporaryDir dir;
    AppLog log{dir.filePath("app.log")};
    const QString exe = "/opt/Кью ВПН/lumivor";
};

} // namespace

// Round trip: Exec quotes the path while TryExec keeps it plain, a fresh write logs nothing, and
// disabling an already removed entry must not fail.
TEST_F(XdgAutostartTest, EntryIsWrittenReadAndRemoved) {
    XdgAutostart autostart(exe, log, config.path());
    EXPECT_FALSE(runTask(autostart.isEnabled()));
    runTask(autostart.setEnabled(true));
    // TryExec: after an uninstall the desktop skips the entry instead of starting nothing.
    EXPECT_EQ(entryText(), QString("[Desktop Entry]\nType=Application\nName=Q-VPN\n"
                                   "Exec=\"/opt/Кью ВПН/lumivor\" --autostart\n"
                                   "TryExec=/opt/Кью ВПН/lumivor\nIcon=lumivor\nTerminal=false\n"
                                   "X-GNOME-Autostart-enabled=true\n")
                               .toUtf8());
    EXPECT_TRUE(runTask(autostart.isEnabled()));
    EXPECT_TRUE(log.lines().isEmpty());
    runTask(autostart.setEnabled(false));
    EXPECT_FALSE(QFile::exists(entry()));
    EXPECT_FALSE(runTask(autostart.isEnabled()));
    runTask(autostart.setEnabled(false)); // removing twice succeeds
}

// An entry left by an instance with another path is rewritten by the new instance's `isEnabled`,
// with the same single log line as the Windows repair.
TEST_F(XdgAutostartTest, EntryForAnotherPathIsRepaired) {
    XdgAutostart old("/home/u/old/lumivor", log, config.path());
    runTask(old.setEnabled(true));
    XdgAutostart autostart(exe, log, config.path());
    EXPECT_TRUE(runTask(autostart.isEnabled()));
    EXPECT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines()[0].endsWith("Автозапуск: путь в задаче устарел, обновляю"));
    EXPECT_TRUE(entryText().contains("Exec=\"/opt/Кью ВПН/lumivor\" --autostart\n"));
}

// An entry written by an older version has no TryExec: it is written anew with one.
TEST_F(XdgAutostartTest, AnEntryWithoutTryExecIsRepaired) {
    QDir().mkpath(config.filePath("autostart"));
    QFile file(entry());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(("[Desktop Entry]\nType=Application\nName=Q-VPN\nExec=" +
                XdgAutostart::execValue(exe) + "\nTerminal=false\n")
                   .toUtf8());
    file.close();
    XdgAutostart autostart(exe, log, config.path());
    EXPECT_TRUE(runTask(autostart.isEnabled()));
    EXPECT_EQ(entryText(), XdgAutostart::entryText(exe));
}

// TryExec keeps spaces and `$` as they are and only escapes the backslash (one becomes two) and
// the newline (becomes `\n`).
TEST(XdgAutostartExec, TryExecIsThePlainPathWithStringEscapes) {
    EXPECT_EQ(XdgAutostart::tryExecValue("/opt/a b/$x\\y/lumivor"), R"(/opt/a b/$x\\y/lumivor)");
    EXPECT_EQ(XdgAutostart::tryExecValue("/opt/line\nbreak"), R"(/opt/line\nbreak)");
}

// Appending `Hidden=true` to an otherwise valid entry makes it count as disabled.
TEST_F(XdgAutostartTest, AnEntrySwitchedOffByTheDesktopCountsAsDisabled) {
    XdgAutostart autostart(exe, log, config.path());
    runTask(autostart.setEnabled(true));
    QFile file(entry());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("Hidden=true\n");
    file.close();
    EXPECT_FALSE(runTask(autostart.isEnabled()));
}

// A folder in the entry's place: the switch fails with the fixed text and the folder with its
// content stays as it was.
TEST_F(XdgAutostartTest, AnEntryThatCannotBeWrittenFailsClearly) {
    // A directory at the entry path makes the write fail; the error text names that path, and
    // neither the directory nor its file may be removed.
    ASSERT_TRUE(QDir().mkpath(entry()));
    QFile inside(entry() + "/keep.txt");
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.write("keep");
    inside.close();
    XdgAutostart autostart(exe, log, config.path());
    try {
        runTask(autostart.setEnabled(true));
        ADD_FAILURE() << "no error";
    } catch (const AutostartError& e) {
        EXPECT_EQ(e.message, "Автозапуск: не удалось записать " + entry());
    }
    EXPECT_TRUE(QFileInfo(entry()).isDir());
    EXPECT_TRUE(QFile::exists(entry() + "/keep.txt"));
}

// In Exec, `$`, a backtick and `"` get a backslash that is itself doubled, so `$HOME` becomes
// `\\$HOME`; one backslash becomes four, `%` is doubled, and a newline becomes `\n`, all inside
// double quotes followed by `--autostart`.
TEST(XdgAutostartExec, QuotesAndEscapesByTheDesktopEntryRules) {
    const std::vector<std::pair<QString, QString>> cases{
        {"/usr/bin/lumivor", R"("/usr/bin/lumivor" --autostart)"},
        {"/opt/a b/lumivor", R"("/opt/a b/lumivor" --autostart)"},
        {"/opt/$HOME/`x`/lumivor", R"("/opt/\\$HOME/\\`x\\`/lumivor" --autostart)"},
        {"/opt/say \"hi\"/lumivor", R"("/opt/say \\"hi\\"/lumivor" --autostart)"},
        {"/opt/back\\slash/lumivor", R"("/opt/back\\\\slash/lumivor" --autostart)"},
        {"/opt/100%/lumivor", R"("/opt/100%%/lumivor" --autostart)"},
        {"/opt/line\nbreak/lumivor", R"("/opt/line\nbreak/lumivor" --autostart)"},
    };
    for (const auto& [path, exec] : cases)
        EXPECT_EQ(XdgAutostart::execValue(path), exec) << path.toStdString();
}

// An absolute `XDG_CONFIG_HOME` is used as the root; a relative one is ignored in favour of
// `.config` in the home folder.
TEST(XdgAutostartLocation, FollowsXdgConfigHomeAndIgnoresARelativeOne) {
    QTemporaryDir dir;
    AppLog log(dir.filePath("app.log"));
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir.filePath("конфиг").toUtf8());
    EXPECT_EQ(XdgAutostart("/x/lumivor", log).entryPath(),
              dir.filePath("конфиг/autostart/lumivor.desktop"));
    qputenv("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(XdgAutostart("/x/lumivor", log).entryPath(),
              QDir::home().filePath(".config/autostart/lumivor.desktop"));
    qputenv("XDG_CONFIG_HOME", saved);
    // If the variable was absent before the test, it is removed rather than left set.
    if (saved.isNull())
        qunsetenv("XDG_CONFIG_HOME");
}

#endif
