// The program killed in the middle of writing its key or a choice: a child process writes two
// values into the store in a loop and is killed with SIGKILL at a random moment, many times.
// Each time, the real store must read back the old value or one of the two new ones, whole.
#include "core/local_stores.h"
#include "platform/linux/file_key_store.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <map>

using testsupport::runTask;

namespace {

struct WriteCase {
    const char* name;
    const char* kind; // "key" or "choice"
    int lengthA;
    int lengthB;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

const WriteCase kCases[] = {
    // The longest and the shortest key code.
    {"key", "key", 64, 6},
    // A chosen server id.
    {"serverChoice", "choice", 21, 4},
    // Message marks can grow long; a long write widens the window for the kill.
    {"longChoice", "choice", 400000, 150000},
};

constexpr int kKills = 120;

class KilledWhileWriting : public testing::TestWithParam<WriteCase> {};

std::optional<QString> readBack(const WriteCase& c, const QString& file) {
    if (QLatin1String(c.kind) == QLatin1String("key")) {
        FileKeyStore store(file);
        return runTask(store.read());
    }
    FileChoiceStore store(file);
    return runTask(store.read());
}

QString describe(const std::optional<QString>& value) {
    if (!value)
        return QStringLiteral("<none>");
    return QStringLiteral("%1 characters starting \"%2\" ending \"%3\"")
        .arg(value->size())
        .arg(value->left(8), value->right(8));
}

} // namespace

TEST_P(KilledWhileWriting, FileHoldsTheOldOrANewValueNeverAMix) {
    const WriteCase& c = GetParam();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("value.txt"));
    const QString oldValue = QStringLiteral("old-value-000");
    const QString valueA(c.lengthA, QLatin1Char('a'));
    const QString valueB(c.lengthB, QLatin1Char('b'));

    if (QLatin1String(c.kind) == QLatin1String("key"))
        runTask(FileKeyStore(file).write(oldValue));
    else
        runTask(FileChoiceStore(file).write(oldValue));

    std::map<QString, int> seen; // "old", "a", "b"
    QRandomGenerator random(20261216);
    for (int kill = 0; kill < kKills; ++kill) {
        QProcess writer;
        writer.setProgram(QStringLiteral(QVPN_STORE_WRITER));
        writer.setArguments({QString::fromLatin1(c.kind), file, QString::number(c.lengthA),
                             QString::number(c.lengthB)});
        writer.start();
        ASSERT_TRUE(writer.waitForStarted(5000)) << writer.errorString().toStdString();
        // Half the kills land anywhere, the first write included; the other half once the
        // loop runs.
        if (kill % 2 == 1)
            ASSERT_TRUE(writer.waitForReadyRead(5000)) << writer.readAllStandardError().data();
        QThread::usleep(random.bounded(0, 30000));
        ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished(5000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit)
            << "the writer ended by itself: " << writer.readAllStandardError().data();

        const std::optional<QString> value = readBack(c, file);
        if (value == oldValue)
            ++seen[QStringLiteral("old")];
        else if (value == valueA)
            ++seen[QStringLiteral("a")];
        else if (value == valueB)
            ++seen[QStringLiteral("b")];
        else
            FAIL() << "kill " << kill << " left " << describe(value).toStdString();
        if (QLatin1String(c.kind) == QLatin1String("key"))
            ASSERT_EQ(QFileInfo(file).permissions() &
                          (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                      QFileDevice::Permissions());
    }
    // The kills really fell inside the writing loop, on both values.
    EXPECT_GT(seen[QStringLiteral("a")], 0);
    EXPECT_GT(seen[QStringLiteral("b")], 0);

    // A write that was cut off may leave its temporary file behind; the stored value is never
    // affected by it, and the next write still works.
    const QStringList leftovers =
        QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    RecordProperty("temporary_files_left", static_cast<int>(leftovers.size()) - 1);
    if (QLatin1String(c.kind) == QLatin1String("key"))
        runTask(FileKeyStore(file).write(oldValue));
    else
        runTask(FileChoiceStore(file).write(oldValue));
    EXPECT_EQ(readBack(c, file), oldValue);
}

INSTANTIATE_TEST_SUITE_P(Stores, KilledWhileWriting, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<WriteCase>& info) {
                             return std::string(info.param.name);
                         });
