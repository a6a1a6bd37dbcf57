#include "core/local_stores.h"
#include "platform/key_store.h"
#include "platform/linux/file_key_store.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::runTask;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Names of everything in `folder`, to prove no temporary file is left behind.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

struct ReadCase {
    const char* name;
    const char* content;  // nullptr: no file
    const char* expected; // nullptr: none
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) {
    return os << c.name;
}

class FileChoiceRead : public testing::TestWithParam<ReadCase> {};

} // namespace

TEST_P(FileChoiceRead, TrimsAndTreatsBlankAsNone) {
    QTemporaryDir dir;
    const QString path = dir.filePath("server.txt");
    if (GetParam().content)
        writeAll(path, GetParam().content);
    FileChoiceStore store(path);
    const auto value = runTask(store.read());
    if (GetParam().expected)
        EXPECT_EQ(value.value_or("<none>"), QString::fromUtf8(GetParam().expected));
    else
        EXPECT_FALSE(value.has_value()) << value->toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileChoiceRead,
    testing::Values(ReadCase{"PaddedWithCrLf", "  auto-lte \r\n", "auto-lte"},
                    ReadCase{"Plain", "de.example.net:443", "de.example.net:443"},
                    ReadCase{"Cyrillic", "\xD0\xBF\xD0\xBE\xD1\x87\xD1\x82\xD0\xB0\n",
                             "\xD0\xBF\xD0\xBE\xD1\x87\xD1\x82\xD0\xB0"},
                    ReadCase{"InnerLinesKept", "a\nb\n", "a\nb"}, ReadCase{"Empty", "", nullptr},
                    ReadCase{"Blank", " \t\r\n ", nullptr}, ReadCase{"Missing", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileChoiceStore, AFolderInPlaceOfTheFileReadsAsNone) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("email.txt"));
    FileChoiceStore store(dir.filePath("email.txt"));
    EXPECT_FALSE(runTask(store.read()).has_value());
}

TEST(FileChoiceStore, WriteCreatesFoldersReplacesWholeContentAndLeavesNoTemporaryFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("data/Lumivor/email.txt");
    FileChoiceStore store(path);
    runTask(store.write("first.long.value@example.com"));
    runTask(store.write("b@c.d"));
    EXPECT_EQ(readAll(path), "b@c.d"); // no line feed added, nothing of the longer value left
    EXPECT_EQ(runTask(store.read()), std::optional<QString>("b@c.d"));
    EXPECT_EQ(entries(QFileInfo(path).absolutePath()), QStringList{"email.txt"});

    runTask(store.write(""));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_FALSE(runTask(store.read()).has_value());
}

TEST(FileChoiceStore, AWriteThatCannotHappenThrowsWithThePathAndKeepsTheOldValue) {
    QTemporaryDir dir;
    // A regular file where the folder should be.
    writeAll(dir.filePath("blocked"), "x");
    FileChoiceStore blocked(dir.filePath("blocked/server.txt"));
    try {
        runTask(blocked.write("auto"));
        FAIL() << "no error";
    } catch (const StoreError& e) {
        EXPECT_FALSE(e.message().isEmpty());
        EXPECT_TRUE(e.path().startsWith(dir.filePath("blocked")));
    }

    // A folder in the place of the file: the rename fails, the folder stays as it was.
    const QString path = dir.filePath("server.txt");
    QDir().mkpath(path + "/inner");
    FileChoiceStore store(path);
    try {
        runTask(store.write("auto"));
        FAIL() << "no error";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.path(), path);
        EXPECT_FALSE(e.message().isEmpty());
    }
    EXPECT_TRUE(QFileInfo(path + "/inner").isDir());
    EXPECT_EQ(entries(dir.path()), (QStringList{"blocked", "server.txt"}));
}

TEST(FileKeyStore, KeepsTheTrimmedKeyInAUserOnlyFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Lumivor/key.bin");
    // A permissive umask must not leak into the key file.
    const mode_t previous = ::umask(0);
    FileKeyStore store(path);
    runTask(store.write("  key12345\n"));
    ::umask(previous);

    EXPECT_EQ(readAll(path), "key12345");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(runTask(store.read()), std::optional<QString>("key12345"));
    EXPECT_EQ(entries(QFileInfo(path).absolutePath()), QStringList{"key.bin"});
}

TEST(FileKeyStore, ReplacingALooserFileNarrowsItAndReadingOneNarrowsItToo) {
    QTemporaryDir dir;
    const QString path = dir.filePath("key.bin");
    writeAll(path, "oldkey99");
    ::chmod(QFile::encodeName(path).constData(), 0644);
    FileKeyStore store(path);
    EXPECT_EQ(runTask(store.read()), std::optional<QString>("oldkey99"));
    EXPECT_EQ(modeOf(path), 0600u);

    ::chmod(QFile::encodeName(path).constData(), 0666);
    runTask(store.write("newkey99"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readAll(path), "newkey99");
}

TEST(FileKeyStore, MissingOrBlankIsNoneAndRemoveIsIdempotent) {
    QTemporaryDir dir;
    const QString path = dir.filePath("key.bin");
    FileKeyStore store(path);
    EXPECT_FALSE(runTask(store.read()).has_value());
    writeAll(path, " \n");
    EXPECT_FALSE(runTask(store.read()).has_value());
    runTask(store.remove());
    EXPECT_FALSE(QFileInfo::exists(path));
    runTask(store.remove());
}

TEST(FileKeyStore, ErrorsReachTheCaller) {
    QTemporaryDir dir;
    const QString path = dir.filePath("key.bin");
    QDir().mkpath(path + "/inner"); // a non-empty folder where the file should be
    FileKeyStore store(path);
    EXPECT_THROW(runTask(store.read()), StoreError);
    EXPECT_THROW(runTask(store.write("key12345")), StoreError);
    EXPECT_THROW(runTask(store.remove()), StoreError);
}

TEST(KeyStoreFactory, GivesTheLinuxFileStoreForTheKeyFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("key.bin");
    std::unique_ptr<KeyStore> store = makeKeyStore(path);
    ASSERT_NE(dynamic_cast<FileKeyStore*>(store.get()), nullptr);
    runTask(store->write("key12345"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(runTask(store->read()), std::optional<QString>("key12345"));
    runTask(store->remove());
    EXPECT_FALSE(runTask(store->read()).has_value());
}

TEST(AtomicFile, TheTargetChangesOnlyOnCommitAndNothingIsLeftBehind) {
    QTemporaryDir dir;
    const QString path = dir.filePath("config.json");
    writeAll(path, "old");
    {
        AtomicFile file(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // The temporary file is private before any byte is in it.
        const QStringList names = entries(dir.path());
        ASSERT_EQ(names.size(), 2);
        const QString temporary = dir.filePath(names[0] == "config.json" ? names[1] : names[0]);
        EXPECT_EQ(modeOf(temporary) & 0777, 0600u);
        file.write("new ");
        file.write("content");
        EXPECT_EQ(file.size(), 11);
        EXPECT_EQ(readAll(path), "old");
    } // dropped without commit: the old file stays, the temporary file goes
    EXPECT_EQ(readAll(path), "old");
    EXPECT_EQ(entries(dir.path()), QStringList{"config.json"});

    AtomicFile file(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write("new");
    file.commit();
    EXPECT_EQ(readAll(path), "new");
    EXPECT_EQ(modeOf(path) & 0777, 0600u);
    EXPECT_EQ(entries(dir.path()), QStringList{"config.json"});
}

TEST(AtomicFile, KeepsTheReplacedFilesModeAndReusesAFixedTemporaryName) {
    QTemporaryDir dir;
    const QString path = dir.filePath("geoip.dat");
    writeAll(path, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    writeAll(path + ".tmp", "a left-over from a crash, longer than the new content");
    AtomicFile file(path, std::nullopt, path + ".tmp");
    file.write("new");
    file.commit();
    EXPECT_EQ(readAll(path), "new");
    EXPECT_EQ(modeOf(path) & 0777, 0640u);
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
}
