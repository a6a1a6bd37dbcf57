#include "core/app_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
}

// `count` numbered lines ("line 00000 ...") padded so the file is exactly `totalBytes` long.
QByteArray numberedLines(int count, qint64 totalBytes) {
    QList<QByteArray> lines;
    qint64 size = 0;
    for (int i = 0; i < count; ++i) {
        lines << "line " + QByteArray::number(i).rightJustified(5, '0');
        size += lines.back().size() + 1;
    }
    // Spread the padding over the lines so none is unusually long.
    for (int i = 0; size < totalBytes; i = (i + 1) % count, ++size)
        lines[i] += 'x';
    QByteArray data;
    for (const QByteArray& l : lines)
        data += l + '\n';
    return data;
}

class AppLogTest : public testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath("app.log"); }
};

} // namespace

TEST(AppLogFormat, LevelStampAndMessageWithLineFeedsShown) {
    const QDateTime t(QDate(2026, 3, 5), QTime(9, 7, 41));
    EXPECT_EQ(AppLog::formatLine("INFO", t, "a\nb"),
              QString::fromUtf8("[INFO] 05.03.2026 09:07:41 | a \u23CE b"));
    EXPECT_EQ(AppLog::formatLine("ERROR", QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59)),
                                 "x\r\ny\n\n"),
              QString::fromUtf8("[ERROR] 31.12.2025 23:59:59 | x\r \u23CE y \u23CE  \u23CE "));
}

TEST_F(AppLogTest, EntriesGoToMemoryAndFileInTheSameFormWithTheCurrentLocalTime) {
    const QString nested = dir.filePath("a/b/app.log");
    AppLog log(nested);
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    log.info("запуск");
    log.warn("two\nlines");
    log.error("сбой");
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 3);
    const QRegularExpression shape(
        R"(^\[(INFO|WARN|ERROR)\] (\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d) \| (.*)$)");
    const QStringList levels{"INFO", "WARN", "ERROR"};
    const QStringList messages{QString::fromUtf8("запуск"), QString::fromUtf8("two \u23CE lines"),
                               QString::fromUtf8("сбой")};
    for (int i = 0; i < 3; ++i) {
        const auto match = shape.match(lines[i]);
        ASSERT_TRUE(match.hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(match.captured(1), levels[i]);
        EXPECT_EQ(match.captured(3), messages[i]);
        const QDateTime stamp = QDateTime::fromString(match.captured(2), "dd.MM.yyyy HH:mm:ss");
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
    EXPECT_EQ(readAll(nested), (lines.join('\n') + '\n').toUtf8());
}

TEST_F(AppLogTest, LoadsTheLast3000LinesOfTheFileAndKeepsMemoryAt3000) {
    QByteArray data;
    for (int i = 0; i < 5000; ++i)
        data += "old " + QByteArray::number(i) + (i % 2 ? "\r\n" : "\n");
    writeAll(path(), data);

    AppLog log(path());
    QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 3000);
    EXPECT_EQ(lines.front(), "old 2000");
    EXPECT_EQ(lines.back(), "old 4999");

    log.info("new");
    lines = log.lines();
    ASSERT_EQ(lines.size(), 3000);
    EXPECT_EQ(lines.front(), "old 2001");
    EXPECT_TRUE(lines.back().endsWith("| new"));
    // The file keeps what memory dropped.
    EXPECT_TRUE(readAll(path()).startsWith("old 0\nold 1\r\n"));
}

TEST_F(AppLogTest, The3001stEntrySinceStartDropsTheOldestFromMemoryOnly) {
    AppLog log(path());
    for (int i = 0; i < 3001; ++i)
        log.info(QString::number(i));
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 3000);
    EXPECT_TRUE(lines.front().endsWith("| 1"));
    EXPECT_TRUE(lines.back().endsWith("| 3000"));
    const QList<QByteArray> fileLines = readAll(path()).split('\n');
    ASSERT_EQ(fileLines.size(), 3002); // 3001 lines and the empty rest after the last feed
    EXPECT_TRUE(fileLines.front().endsWith("| 0"));
}

TEST_F(AppLogTest, AFileAbove512KiBKeepsItsNewerHalfThenGetsTheEntry) {
    const QByteArray data = numberedLines(10001, 600000);
    ASSERT_EQ(data.size(), 600000);
    writeAll(path(), data);
    AppLog log(path());
    log.info("after halving");

    const QList<QByteArray> original = data.split('\n');
    const QList<QByteArray> now = readAll(path()).split('\n');
    ASSERT_EQ(now.size(), 5001 + 1 + 1);
    EXPECT_TRUE(now[0].startsWith("line 05000"));
    for (int i = 0; i < 5001; ++i)
        ASSERT_EQ(now[i], original[5000 + i]) << i;
    EXPECT_TRUE(now[5001].endsWith("| after halving"));
    EXPECT_TRUE(now[5002].isEmpty());
    // Memory is not affected by the halving.
    EXPECT_EQ(log.lines().size(), 3000);
    EXPECT_EQ(log.lines()[2998], QString::fromUtf8(original[10000]));
}

TEST_F(AppLogTest, AFileOfExactly512KiBIsNotHalved) {
    const QByteArray data = numberedLines(9000, 524288);
    ASSERT_EQ(data.size(), 524288);
    writeAll(path(), data);
    AppLog log(path());
    log.info("kept");
    const QByteArray now = readAll(path());
    EXPECT_TRUE(now.startsWith(data));
    EXPECT_EQ(now.size(), data.size() + log.lines().back().toUtf8().size() + 1);

    // Now above the limit: the next entry halves the 9001 lines from index 4500.
    log.info("grown");
    EXPECT_TRUE(readAll(path()).startsWith("line 04500"));
}

TEST_F(AppLogTest, WhileHalvingFailsTheFileGrowsToTwiceItsLimitThenStops) {
    // A folder where the halving writes its temporary file makes every halving fail.
    QDir().mkpath(path() + ".tmp/blocker");
    const QByteArray above = numberedLines(10001, 600000);
    writeAll(path(), above);
    AppLog log(path());
    log.info("still written");
    QByteArray now = readAll(path());
    EXPECT_TRUE(now.startsWith(above));
    EXPECT_TRUE(now.endsWith("| still written\n"));

    const QByteArray twice = numberedLines(20000, 2 * AppLog::kMaxBytes);
    writeAll(path(), twice);
    log.info("memory only");
    EXPECT_EQ(readAll(path()), twice);
    EXPECT_TRUE(log.lines().back().endsWith("| memory only"));
}

TEST_F(AppLogTest, ClearEmptiesMemoryAndAnExistingFile) {
    AppLog log(path());
    log.info("one");
    log.clear();
    EXPECT_TRUE(log.lines().isEmpty());
    ASSERT_TRUE(QFileInfo::exists(path()));
    EXPECT_EQ(QFileInfo(path()).size(), 0);
    log.info("two");
    EXPECT_EQ(log.lines().size(), 1);
    EXPECT_EQ(readAll(path()), (log.lines().front() + '\n').toUtf8());
}

TEST_F(AppLogTest, ClearLeavesAMissingFileMissing) {
    AppLog log(path());
    log.clear();
    EXPECT_FALSE(QFileInfo::exists(path()));
}

TEST_F(AppLogTest, AnUnwritableFolderStillKeepsEntriesInMemory) {
    // A regular file where the folder should be: no user (root included) can create it.
    writeAll(dir.filePath("blocked"), "not a folder");
    AppLog log(dir.filePath("blocked/data/app.log"));
    log.info("first");
    log.error("second");
    log.clear();
    log.warn("third");
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().front().startsWith("[WARN] "));
}

TEST_F(AppLogTest, AnUnreadableFileAtStartIsIgnored) {
    QDir().mkpath(path()); // a folder in the place of the file
    AppLog log(path());
    EXPECT_TRUE(log.lines().isEmpty());
    log.info("still works");
    EXPECT_EQ(log.lines().size(), 1);
}
