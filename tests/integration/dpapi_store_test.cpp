// The Windows key store, run against a fake "powershell" that records what it was given.
#include "core/local_stores.h"
#include "platform/windows/dpapi_store.h"
#include "support/fake_tools.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;

namespace {

// The scripts are part of the file format: a change here would strand every stored key.
const QString kProtect = QString::fromUtf8(
    "Add-Type -AssemblyName System.Security; $v = "
    "[Text.Encoding]::UTF8.GetBytes([Console]::In.ReadToEnd().Trim()); "
    "[Convert]::ToBase64String([Security.Cryptography.ProtectedData]::Protect($v, $null, "
    "'CurrentUser'))");
// Reads the base64 text from standard input, trimmed, decrypts it for the current user with no
// extra entropy and prints the UTF-8 result, the reverse of kProtect.
const QString kUnprotect = QString::fromUtf8(
    "Add-Type -AssemblyName System.Security; $b = "
    "[Convert]::FromBase64String([Console]::In.ReadToEnd().Trim()); "
    "[Text.Encoding]::UTF8.GetString([Security.Cryptography.ProtectedData]::Unprotect($b, "
    "$null, 'CurrentUser'))");

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE inside a void helper returns only from the helper on failure, not from the test
// calling it.
void writeAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

class DpapiStoreTest : public testing::Test {
protected:
    FakeTools tools;
    QTemporaryDir dir;
    QString keyFile() const { return dir.filePath("Lumivor/key.bin"); }

    // Replaces the fake's behaviour: every later powershell call prints standardOutput and exits
    // with exitCode.
    void powershellAnswers(QByteArray standardOutput, int exitCode = 0) {
        FakeTools::Behaviour b;
        b.standardOutput = std::move(standardOutput);
        b.exitCode = exitCode;
        tools.add("powershell", b);
    }
};

} // namespace

TEST_F(DpapiStoreTest, WriteRunsTheProtectScriptWithTheKeyOnStdinAndStoresTheBase64) {
    // The fake's answer ends in CR LF, as a Windows console would print it.
    powershellAnswers("AQAAANCMnd8BFdERjHoAwE/Cl+s=\r\n");
    DpapiStore store(keyFile());
    runTask(store.write("key12345"));

    const auto calls = tools.calls("powershell");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, (QStringList{"-NoProfile", "-Command", kProtect}));
    EXPECT_EQ(calls[0].standardInput, "key12345");
    EXPECT_EQ(readAll(keyFile()), "AQAAANCMnd8BFdERjHoAwE/Cl+s="); // trimmed, no line feed
    // The write creates the Lumivor folder and leaves nothing else in it, not even a hidden
    // temporary file.
    EXPECT_EQ(QDir(QFileInfo(keyFile()).absolutePath())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"key.bin"});
}

// The file's leading space and trailing CR LF are removed before its text goes to standard input.
TEST_F(DpapiStoreTest, ReadRunsTheUnprotectScriptOnTheTrimmedFileText) {
    QDir().mkpath(QFileInfo(keyFile()).absolutePath());
    writeAll(keyFile(), " QUJDREVG\r\n");
    powershellAnswers("key12345\r\n");
    DpapiStore store(keyFile());
    EXPECT_EQ(runTask(store.read()), std::optional<QString>("key12345"));

    const auto calls = tools.calls("powershell");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, (QStringList{"-NoProfile", "-Command", kUnprotect}));
    EXPECT_EQ(calls[0].standardInput, "QUJDREVG");
}

// One failing powershell answer: the name labels the test case, the output and exit code are what
// the fake returns.
struct FailedEncryption {
    const char* name;
    QByteArray output;
    int exitCode;
};

// Lets gtest print a case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const FailedEncryption& c) {
    return os << c.name;
}

class DpapiWriteFailure : public DpapiStoreTest,
                          public testing::WithParamInterface<FailedEncryption> {};

// A non-zero exit, an empty answer and a blank answer each throw a StoreError with the message
// "DPAPI" and no path, and the existing file keeps its old text.
TEST_P(DpapiWriteFailure, IsTheDpapiErrorAndLeavesTheOldFileAlone) {
    QDir().mkpath(QFileInfo(keyFile()).absolutePath());
    writeAll(keyFile(), "OLDBASE64");
    powershellAnswers(GetParam().output, GetParam().exitCode);
    DpapiStore store(keyFile());
    try {
        runTask(store.write("key12345"));
        FAIL() << "no error";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.message(), "DPAPI");
        EXPECT_TRUE(e.path().isEmpty());
    }
    EXPECT_EQ(readAll(keyFile()), "OLDBASE64");
}

// The name generator turns each case into a test name such as
// Table/DpapiWriteFailure.IsTheDpapiErrorAndLeavesTheOldFileAlone/NonZeroExit.
INSTANTIATE_TEST_SUITE_P(Table, DpapiWriteFailure,
                         testing::Values(FailedEncryption{"NonZeroExit", "QUJD", 1},
                                         FailedEncryption{"EmptyOutput", "", 0},
                                         FailedEncryption{"BlankOutput", " \r\n", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DpapiStoreTest, WithoutPowershellWriteIsTheDpapiErrorAndReadIsPassedOn) {
    // No fake added: PATH holds only folders without "powershell" (this machine has none).
    const QByteArray path = qgetenv("PATH");
    // PATH holds only the fakes' folder, where no powershell has been added, so the command cannot
    // be found.
    qputenv("PATH", QFile::encodeName(tools.folder()));
    DpapiStore store(keyFile());
    bool writeFailed = false;
    try {
        runTask(store.write("key12345"));
    } catch (const StoreError& e) {
        writeFailed = e.message() == "DPAPI";
    }
    QDir().mkpath(QFileInfo(keyFile()).absolutePath());
    writeAll(keyFile(), "QUJD");
    bool readFailed = false;
    try {
        // Unlike an undecryptable key, a read whose command cannot be run throws instead of
        // returning no value.
        runTask(store.read());
    } catch (const StoreError&) {
        readFailed = true;
    }
    // PATH is restored before the checks, so a failed expectation does not leave it pointing at
    // the fakes' folder.
    qputenv("PATH", path);
    EXPECT_TRUE(writeFailed);
    EXPECT_TRUE(readFailed);
}

TEST_F(DpapiStoreTest, AKeyThatCannotBeDecryptedReadsAsNoneAndStays) {
    QDir().mkpath(QFileInfo(keyFile()).absolutePath());
    writeAll(keyFile(), "QW5vdGhlclVzZXI=");
    DpapiStore store(keyFile());
    // An empty answer with code 1, a real-looking answer with code 1, and a blank answer with code
    // 0 all read as no key.
    for (const auto& [output, code] :
         {std::pair<QByteArray, int>{"", 1}, {"key12345", 1}, {"  \r\n", 0}}) {
        powershellAnswers(output, code);
        EXPECT_FALSE(runTask(store.read()).has_value()) << output.constData() << " " << code;
    }
    // A key that cannot be decrypted is left on disk.
    EXPECT_EQ(readAll(keyFile()), "QW5vdGhlclVzZXI=");
}

TEST_F(DpapiStoreTest, AMissingFileIsNoneWithoutStartingPowershell) {
    powershellAnswers("key12345");
    DpapiStore store(keyFile());
    // A missing file reads as no key without running powershell.
    EXPECT_FALSE(runTask(store.read()).has_value());
    EXPECT_TRUE(tools.calls("powershell").empty());
}

TEST_F(DpapiStoreTest, AHungPowershellIsCutOffAndReported) {
    QDir().mkpath(QFileInfo(keyFile()).absolutePath());
    writeAll(keyFile(), "QUJD");
    FakeTools::Behaviour hung;
    // The fake sleeps for 5 s, far beyond the store's 300 ms limit.
    hung.script = "sleep 5";
    tools.add("powershell", hung);
    DpapiStore store(keyFile(), 300ms);
    EXPECT_THROW(runTask(store.read()), StoreError);
    EXPECT_THROW(runTask(store.write("key12345")), StoreError);
    // Both calls throw once the limit is reached, and the file is unchanged.
    EXPECT_EQ(readAll(keyFile()), "QUJD");
}

TEST_F(DpapiStoreTest, RemoveDeletesTheFileAndIgnoresAMissingOne) {
    QDir().mkpath(QFileInfo(keyFile()).absolutePath());
    writeAll(keyFile(), "QUJD");
    DpapiStore store(keyFile());
    runTask(store.remove());
    EXPECT_FALSE(QFileInfo::exists(keyFile()));
    // Removing a file that no longer exists does not throw, and removal never runs powershell.
    runTask(store.remove());
    EXPECT_TRUE(tools.calls("powershell").empty());
}
