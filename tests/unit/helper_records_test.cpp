/*
 * Tests two helper inputs taken from outside state. The first is the text settings file that may
 * set the core path and the user the core runs as. The second is the record of a started core
 * process: its pid, its start time from the stat file under /proc, and its owner uid. The settings
 * tests check which lines are taken, and that a file others may write, or a symbolic link, is
 * refused. The process tests use a fake proc folder and a real child process.
 */
#include "helper/core_process.h"
#include "helper/helper_options.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates parent folders first. An ASSERT failure inside a void helper only returns from the
// helper, so the calling test carries on.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// The name may contain parentheses and spaces. Fields 4 to 21 hold their own field numbers, so no
// other value can be mistaken for the start time placed in field 22.
QByteArray statLine(qint64 pid, const QByteArray& name, qulonglong startTime) {
    // Fields 3 to 21, then 22 (the start time), then a few more.
    QByteArray line = QByteArray::number(pid) + " (" + name + ") S";
    for (int field = 4; field <= 21; ++field)
        line += " " + QByteArray::number(field);
    return line + " " + QByteArray::number(startTime) + " 23 24\n";
}

} // namespace

// Comment lines, unknown keys and lines without = are skipped, and spaces around = are trimmed. A
// relative core path and an empty user both leave the defaults in place.
TEST(HelperSettingsFile, KeysAreTakenOnlyWhenSound) {
    HelperOptions options;
    applyHelperConfigText(options, "# comment\n"
                                   "core = /opt/xray/lumivor-core\n"
                                   "core_user=vpn-core\n"
                                   "unknown=1\n"
                                   "no equals sign\n");
    EXPECT_EQ(options.corePath, QStringLiteral("/opt/xray/lumivor-core"));
    EXPECT_EQ(options.coreUser, QStringLiteral("vpn-core"));

    HelperOptions relative;
    applyHelperConfigText(relative, "core=bin/core\ncore_user=\n");
    EXPECT_EQ(relative.corePath, HelperOptions().corePath) << "a relative core path is ignored";
    EXPECT_EQ(relative.coreUser, HelperOptions().coreUser);
}

TEST(HelperSettingsFile, AFileOthersCanChangeIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the file must be root's, so the test runs as root";
    QTemporaryDir folder;
    HelperOptions options;
    options.configFile = folder.filePath(QStringLiteral("helper.conf"));
    EXPECT_EQ(applyHelperConfigFile(options), QString()) << "a missing file keeps the defaults";

    writeFile(options.configFile, "core=/opt/core\n");
    ::chmod(QFile::encodeName(options.configFile).constData(), 0666);
    // Mode 0666 lets anyone write the file, so it must be refused and the default core path kept.
    // Mode 0644 is then accepted and the path applied.
    EXPECT_FALSE(applyHelperConfigFile(options).isEmpty());
    EXPECT_EQ(options.corePath, HelperOptions().corePath);

    ::chmod(QFile::encodeName(options.configFile).constData(), 0644);
    EXPECT_EQ(applyHelperConfigFile(options), QString());
    EXPECT_EQ(options.corePath, QStringLiteral("/opt/core"));

    const QString link = folder.filePath(QStringLiteral("link.conf"));
    // The link points at a file that was just accepted, so the refusal comes only from the link
    // itself.
    QFile::link(options.configFile, link);
    options.configFile = link;
    EXPECT_FALSE(applyHelperConfigFile(options).isEmpty()) << "a symbolic link is not followed";
}

TEST(HelperCoreRecord, StartTimeIsReadAfterTheLastParenthesis) {
    QTemporaryDir proc;
    // The name contains ") name (", so the parser must search from the last closing parenthesis to
    // reach field 22. A pid with no stat file gives 0.
    writeFile(proc.filePath(QStringLiteral("42/stat")), statLine(42, "odd) name (x", 987654));
    EXPECT_EQ(processStartTime(42, proc.path()), 987654u);
    EXPECT_EQ(processStartTime(43, proc.path()), 0u);
    // The real one agrees with itself.
    EXPECT_GT(processStartTime(::getpid()), 0u);
}

// killRecordedCore must compare both the start time and the uid before signalling. A start time
// one off, a different uid, or a zero start time each leave the sleep running. Only the exact
// record ends it, which shows up as a crash exit.
TEST(HelperCoreRecord, OnlyTheRecordedProcessIsKilledNotARecycledPid) {
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted(3000));
    const pid_t pid = static_cast<pid_t>(sleeper.processId());
    const qulonglong started = processStartTime(pid);
    ASSERT_GT(started, 0u);

    // Another start time or another owner: a different process behind the same number.
    EXPECT_FALSE(killRecordedCore(pid, started + 1, ::getuid()));
    EXPECT_FALSE(killRecordedCore(pid, started, ::getuid() + 1));
    EXPECT_FALSE(killRecordedCore(pid, 0, ::getuid()));
    EXPECT_FALSE(sleeper.waitForFinished(200));

    EXPECT_TRUE(killRecordedCore(pid, started, ::getuid()));
    EXPECT_TRUE(sleeper.waitForFinished(3000));
    EXPECT_EQ(sleeper.exitStatus(), QProcess::CrashExit);
}
