// A data folder that cannot be written (read-only, or a disk that is full), under the real
// controller, log, stores and runner: the program starts and runs from what it has, the log
// keeps its memory tail, and a key change fails with a clear error and leaves the stored key.
#include "support/real_controller_world.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::RealControllerWorld;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// A fault of the file system, in force for the life of the object.
class DiskFault {
public:
    virtual ~DiskFault() = default;
    // Empty when the fault is in force; else why it could not be made here.
    QString unavailable;
};

// The folder and the files in it refuse every change, as on a read-only mount. Modes stop an
// ordinary user; root ignores them, so for root the file system's immutable flag (as
// "chattr +i") is set instead, which binds root too.
class ReadOnlyFolder final : public DiskFault {
public:
    explicit ReadOnlyFolder(const QString& folder) {
        QStringList paths{folder};
        for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            paths << QDir(folder).filePath(name);
        for (const QString& path : paths) {
            if (!lock(path)) {
                unavailable = QStringLiteral("running as root, and the file system of %1 has no "
                                             "immutable flag: a read-only folder cannot be made")
                                  .arg(folder);
                return;
            }
        }
        QFile probe(folder + QStringLiteral("/probe"));
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            unavailable = QStringLiteral("the folder stayed writable");
        }
    }
    ~ReadOnlyFolder() override {
        for (auto it = locked_.rbegin(); it != locked_.rend(); ++it)
            unlock(*it);
    }

private:
    bool lock(const QString& path) {
        const QFile::Permissions mode = QFile::permissions(path);
        const bool done =
            ::geteuid() == 0
                ? setImmutable(path, true)
                : QFile::setPermissions(
                      path, mode & ~(QFileDevice::WriteOwner | QFileDevice::WriteUser |
                                     QFileDevice::WriteGroup | QFileDevice::WriteOther));
        if (done)
            locked_.push_back({path, mode});
        return done;
    }
    void unlock(const std::pair<QString, QFile::Permissions>& entry) {
        if (::geteuid() == 0)
            setImmutable(entry.first, false);
        else
            QFile::setPermissions(entry.first, entry.second);
    }
    static bool setImmutable(const QString& path, bool on) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    std::vector<std::pair<QString, QFile::Permissions>> locked_;
};

// Every write of file content by this process fails, as on a full disk: the file-size limit
// is set to zero (new files can still be created empty, as on a full disk, but no byte can be
// written to them). SIGXFSZ is ignored so the write fails with an error instead of ending the
// process. Pipes and sockets are not affected.
class FullDisk final : public DiskFault {
public:
    FullDisk() {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = previous_;
        none.rlim_cur = 0;
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0)
            unavailable = QStringLiteral("the file-size limit cannot be set");
    }
    ~FullDisk() override {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

enum class Fault { readOnly, full };

void PrintTo(Fault fault, std::ostream* os) {
    *os << (fault == Fault::readOnly ? "readOnly" : "full");
}

std::unique_ptr<DiskFault> makeFault(Fault fault, const QString& folder) {
    if (fault == Fault::readOnly)
        return std::make_unique<ReadOnlyFolder>(folder);
    return std::make_unique<FullDisk>();
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The files of a folder (a temporary file left by a failed write would show here).
QStringList filesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

class DataFolderUnwritable : public testing::TestWithParam<Fault> {};

} // namespace

TEST_P(DataFolderUnwritable, ProgramRunsLogKeepsMemoryAndTheKeyStaysAsItWas) {
    QTemporaryDir root;
    const QString data = root.filePath(QStringLiteral("Lumivor"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString oldKey = QString::fromLatin1(RealControllerWorld::kKey);
    const QString newKey = QStringLiteral("replacement-key-0002");

    RealControllerWorld world({.dataDir = data});
    AppController& c = *world.controller;
    world.storePreviousRun();
    world.log.info(QStringLiteral("запись прошлого запуска"));
    const QByteArray keyBefore = contentOf(data + "/key.bin");
    const QByteArray logBefore = contentOf(data + "/app.log");
    const QStringList filesBefore = filesOf(data);

    std::unique_ptr<DiskFault> fault = makeFault(GetParam(), data);
    if (!fault->unavailable.isEmpty())
        GTEST_SKIP() << fault->unavailable.toStdString();

    // The program starts from the stored values and the service.
    runTask(c.init(), 10s);
    EXPECT_EQ(c.state().status, VpnStatus::off) << world.logText();
    EXPECT_EQ(c.state().maskedKey, maskKey(oldKey));
    EXPECT_FALSE(c.state().servers.empty());
    EXPECT_FALSE(c.state().error.has_value());
    // The log keeps its tail in memory, though the file takes nothing.
    EXPECT_EQ(world.logCount(QStringLiteral("Запуск: Q-VPN")), 1);
    EXPECT_EQ(world.logCount(QStringLiteral("запись прошлого запуска")), 1);
    EXPECT_EQ(contentOf(data + "/app.log"), logBefore);

    // A key change: the service accepts the key, the store cannot keep it.
    std::optional<StoreError> failure;
    std::optional<QString> refusal;
    try {
        refusal = runTask(c.setKey(newKey), 10s);
    } catch (const StoreError& e) {
        failure = e;
    }
    ASSERT_TRUE(failure.has_value())
        << "the key change reported " << refusal.value_or("success").toStdString() << "\n"
        << world.logText();
    // Clear: which file, and why; never the key itself.
    EXPECT_EQ(failure->path(), data + "/key.bin");
    EXPECT_FALSE(failure->message().trimmed().isEmpty());
    EXPECT_FALSE(QString::fromUtf8(failure->what()).contains(newKey));
    EXPECT_TRUE(QString::fromUtf8(failure->what()).contains(QStringLiteral("key.bin")))
        << failure->what();

    // The stored key, the key in use and the folder are as they were.
    EXPECT_EQ(contentOf(data + "/key.bin"), keyBefore);
    EXPECT_EQ(runTask(world.keyStore.read()), oldKey);
    EXPECT_EQ(c.accessKey(), oldKey);
    EXPECT_EQ(c.state().maskedKey, maskKey(oldKey));
    EXPECT_EQ(filesOf(data), filesBefore);
    EXPECT_EQ(contentOf(data + "/app.log"), logBefore);

    // A choice change cannot be stored either; the stored choice stays.
    const QByteArray choiceBefore = contentOf(data + "/server.txt");
    EXPECT_THROW(runTask(c.select(QStringLiteral("auto")), 10s), StoreError);
    EXPECT_EQ(contentOf(data + "/server.txt"), choiceBefore);
    EXPECT_EQ(runTask(world.serverStore.read()), world.serverId());

    // The program keeps running: a connection attempt that cannot write its files fails,
    // is logged, and waits for its retry instead of hanging or crashing.
    runTask(c.toggle(), 20s);
    EXPECT_EQ(c.state().status, VpnStatus::noServer) << world.logText();
    EXPECT_EQ(world.time.singleShotDelays.size(), 1u);
    EXPECT_FALSE(world.runner->isRunning());
    runTask(c.toggle(), 10s);
    EXPECT_EQ(c.state().status, VpnStatus::off);
    EXPECT_EQ(filesOf(data), filesBefore);
}

// A key change while connected, on a data folder that cannot take the new key: the change
// fails and the old key stays, and the screen must tell the truth about the tunnel afterwards
// (the key is written before anything stops the tunnel, so a failed write changes nothing).
TEST_P(DataFolderUnwritable, KeyChangeWhileConnectedKeepsTheScreenTruthful) {
    QTemporaryDir root;
    const QString data = root.filePath(QStringLiteral("Lumivor"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString oldKey = QString::fromLatin1(RealControllerWorld::kKey);

    RealControllerWorld world({.dataDir = data});
    AppController& c = *world.controller;
    world.storePreviousRun();
    runTask(c.init(), 10s);
    runTask(c.toggle(), 20s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected)) << world.logText();

    std::unique_ptr<DiskFault> fault = makeFault(GetParam(), data);
    if (!fault->unavailable.isEmpty())
        GTEST_SKIP() << fault->unavailable.toStdString();
    EXPECT_THROW(runTask(c.setKey(QStringLiteral("replacement-key-0002")), 10s), StoreError);
    EXPECT_EQ(runTask(world.keyStore.read()), oldKey);
    EXPECT_EQ(c.accessKey(), oldKey);

    // Connected on the screen exactly when a core runs and the tunnel is wanted.
    const bool shownConnected = c.state().status == VpnStatus::connected;
    EXPECT_EQ(shownConnected, world.runner->isRunning())
        << statusName(c.state().status).toStdString();
    EXPECT_EQ(shownConnected, c.wantConnected());
}

INSTANTIATE_TEST_SUITE_P(Faults, DataFolderUnwritable,
                         testing::Values(Fault::readOnly, Fault::full),
                         [](const testing::TestParamInfo<Fault>& info) {
                             return std::string(info.param == Fault::readOnly ? "readOnly"
                                                                              : "full");
                         });

// A first start whose data folder cannot even be created (its parent is a regular file): the
// trial key the service grants cannot be stored, which is logged; the program stays up
// without a key and the log keeps its memory tail.
TEST(DataFolderUncreatable, FirstStartLogsTheFailedTrialAndStaysWithoutKey) {
    QTemporaryDir root;
    QFile blocker(root.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString data = blocker.fileName() + QStringLiteral("/Lumivor");

    RealControllerWorld world({.dataDir = data});
    world.service.route("/api.php", [&world](const LocalServer::Request& r) {
        if (r.queryItem("a") == "app_trial")
            return LocalServer::Response{.body = R"({"key":"trial-key-4242","free_day":true})"};
        if (r.queryItem("a") == "sub")
            return world.goodSubscription();
        return LocalServer::Response{.body = R"({"messages":[]})"};
    });
    AppController& c = *world.controller;
    runTask(c.init(), 10s);
    ASSERT_TRUE(
        waitUntil([&] { return !c.state().trialStarting && world.logCount("Пробный") > 0; }, 10s))
        << world.logText();
    EXPECT_EQ(c.state().status, VpnStatus::noKey);
    EXPECT_FALSE(c.accessKey().has_value());
    EXPECT_EQ(world.logCount(QStringLiteral("Запуск: Q-VPN")), 1);
    EXPECT_EQ(world.logCount(QStringLiteral("[ERROR]")), 1) << world.logText();
    EXPECT_FALSE(world.log.lines().join('\n').contains(QStringLiteral("trial-key-4242")));
    EXPECT_FALSE(QFileInfo::exists(data));
}

// A log grown past its limit is halved through a temporary file. On a full disk that rewrite
// fails, and the log must stay as it was rather than be replaced by an empty file.
TEST(DiskFullWhileTheLogIsHalved, TheLogFileStaysWholeAndTheEntryStaysInMemory) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("app.log"));
    QByteArray content;
    for (int i = 0; content.size() <= AppLog::kMaxBytes; ++i)
        content += "[INFO] 05.03.2026 09:07:41 | строка " + QByteArray::number(i) + '\n';
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    AppLog log(path);
    {
        FullDisk full;
        ASSERT_TRUE(full.unavailable.isEmpty()) << full.unavailable.toStdString();
        log.warn(QStringLiteral("диск заполнен"));
    }
    EXPECT_EQ(contentOf(path), content);
    EXPECT_TRUE(log.lines().constLast().endsWith(QStringLiteral("диск заполнен")));

    // With room again, the next entry halves the file as usual.
    log.info(QStringLiteral("место освободилось"));
    const QByteArray after = contentOf(path);
    EXPECT_LT(after.size(), content.size() * 11 / 20);
    EXPECT_TRUE(after.endsWith(QStringLiteral("место освободилось\n").toUtf8()));
}
