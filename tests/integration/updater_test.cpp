// The updaters against a real HTTPS server and fake tools: the manifest, the streamed and
// verified download, and the hand-over to the installer or the copy script.
#include "core/app_log.h"
#include "core/service_settings.h"
#include "platform/update_download.h"
#include "platform/windows/windows_updater.h"
#include "support/deep_json.h"
#include "support/fake_tools.h"
#include "support/local_server.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include "platform/linux/linux_updater.h"
#endif

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::runTask;
using testsupport::waitUntil;
using Response = LocalServer::Response;

namespace {

QByteArray sha256Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

QCoro::Task<> recordStop(std::vector<QString>* events) {
    events->push_back(QStringLiteral("stop core"));
    co_return;
}

QString updateError(QCoro::Task<> task) {
    try {
        runTask(std::move(task));
    } catch (const UpdateError& e) {
        return e.message;
    }
    return QStringLiteral("<no error>");
}

#ifndef _WIN32
QByteArray makeTarGzFor(const QString& workFolder);
#endif

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        QDir().mkpath(appFolder);
        QDir().mkpath(tempFolder);
        ServiceSettings settings = ServiceSettings::defaults();
        settings.serviceBase = QUrl(server.base());
        setServiceSettings(settings);
        // The Linux updater prefers the session's runtime folder; tests choose it themselves.
        savedRuntimeDir = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        setServiceSettings(ServiceSettings::defaults());
        if (!savedRuntimeDir.isNull())
            qputenv("XDG_RUNTIME_DIR", savedRuntimeDir);
    }

    UpdaterSetup setup() {
        UpdaterSetup s;
        s.network = &network;
        s.appFolder = appFolder;
        s.tempFolder = tempFolder;
        s.dataFolder = dataFolder;
        s.log = &log;
        s.stopCore = [this] { return recordStop(&events); };
        s.exitProcess = [this](int code) { events.push_back("exit " + QString::number(code)); };
        s.limits = UpdateLimits{400ms, 400ms, 400ms, 10s};
        return s;
    }
    // The one staging folder under `parent`, or a text naming how many there are.
    static QString stagingIn(const QString& parent) {
        const QStringList found =
            QDir(parent).entryList({"FalcoraUpdate-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
        return found.size() == 1 ? QDir(parent).filePath(found[0])
                                 : "<" + QString::number(found.size()) + " staging folders>";
    }
    QString staging() const { return stagingIn(tempFolder); }
    QString linuxStaging() const { return stagingIn(dataFolder); }
    // Serves `body` at `path` and returns the build that points at it.
    UpdateInfo publish(const QString& path, const QByteArray& body, Response response = {}) {
        response.body = body;
        server.route(path, response);
        return UpdateInfo{"0.3.0", server.url(path), QString::fromLatin1(sha256Hex(body))};
    }
    std::vector<QString> logLines() const {
        std::vector<QString> lines;
        for (const QString& line : log.lines())
            lines.push_back(line.section(QStringLiteral(" | "), 1));
        return lines;
    }

    QTemporaryDir root;
    // Paths as users have them: spaces and Cyrillic letters.
    QString appFolder = root.filePath("Program Files/Кью ВПН");
    QString tempFolder = root.filePath("Temp Пользователь");
    QString dataFolder = root.filePath("Данные");
    QByteArray savedRuntimeDir;
    AppLog log{root.filePath("app.log")};
    LocalServer server;
    QNetworkAccessManager network;
    FakeTools tools;
    std::vector<QString> events;
    std::vector<double> progress;
    std::function<void(double)> onProgress = [this](double f) { progress.push_back(f); };
};

const QByteArray kExpectedUpdatePs1 =
    "param([int]$ProcId, [string]$Src, [string]$Dst, [string]$Log)\n"
    "\"start $(Get-Date -Format o)\" | Out-File -FilePath $Log -Encoding utf8\n"
    "Wait-Process -Id $ProcId -Timeout 60 -ErrorAction SilentlyContinue\n"
    "Get-Process lumivor-core -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction "
    "SilentlyContinue\n"
    "Start-Sleep -Milliseconds 700\n"
    "$code = 99\n"
    "for ($i = 0; $i -lt 5; $i++) {\n"
    "  robocopy $Src $Dst /E /R:3 /W:1 /NFL /NDL /NJH /NJS /NP | Out-Null\n"
    "  $code = $LASTEXITCODE\n"
    "  if ($code -lt 8) { break }\n"
    "  Start-Sleep -Seconds 2\n"
    "}\n"
    "\"robocopy $code\" | Out-File -FilePath $Log -Append -Encoding utf8\n"
    "Start-Process -FilePath (Join-Path $Dst 'lumivor.exe')\n";

} // namespace

TEST_F(UpdaterTest, FetchLatestAsksWithoutDeviceHeadersAndReadsThePlatformsBuild) {
    server.route("/dl/app/latest.json",
                 Response{200, {}, R"({"windows":{"version":"0.3.0","url":"https://h/w.zip",
                 "sha256":"aa"},"linux":{"version":"0.3.1","url":"https://h/l.tar.gz","sha256":"bb"}})"});
    WindowsUpdater windows(setup());
    const auto build = runTask(windows.latest());
    ASSERT_TRUE(build);
    EXPECT_EQ(build->version, "0.3.0");
    const auto request = server.requestsTo("/dl/app/latest.json").at(0);
    EXPECT_EQ(request.header("cache-control"), "no-cache");
    EXPECT_TRUE(request.header("x-hwid").isEmpty());
    EXPECT_EQ(runTask(fetchLatest(&network, "linux"))->version, "0.3.1");
}

TEST_F(UpdaterTest, FetchLatestFailsWithTheManifestMessages) {
    Response silent;
    silent.neverAnswer = true;
    const std::vector<std::pair<Response, QString>> cases{
        {Response{404, {}, "nope"}, "Файл версии: HTTP 404"},
        {Response{200, {}, "[1,2]"}, "Файл версии не JSON-объект"},
        {Response{200, {}, "{\"windows\":"}, "[json.exception.parse_error"},
        {Response{200,
                  {},
                  "{\"windows\":" + testsupport::nestedArrays(testsupport::kHostileJsonDepth) +
                      "}"},
         "Файл версии: JSON вложен глубже 100 уровней"},
        {silent, "Файл версии: сервер не ответил вовремя"},
        {Response{200, {}, "{\"notes\":\"" + QByteArray(kMaxManifestBytes, 'n') + "\"}"},
         "Файл версии: больше 1048576 байт"},
        {Response{.body = "{\"windows\":{\"version\":\"9.0.0\"}}", .dropAfterBytes = 5},
         "Файл версии: "},
    };
    for (const auto& [response, expected] : cases) {
        server.route("/dl/app/latest.json", response);
        try {
            runTask(fetchLatest(&network, "windows", 400ms));
            ADD_FAILURE() << "no error for " << expected.toStdString();
        } catch (const UpdateError& e) {
            EXPECT_TRUE(e.message.startsWith(expected)) << e.message.toStdString();
        }
    }
}

TEST_F(UpdaterTest, InstallerIsDownloadedVerifiedAndStartedDetachedBeforeTheProcessEnds) {
    // The "installer" is a fake tool: its script is what the server sends.
    tools.add("installer", FakeTools::Behaviour{.readStandardInput = false});
    const QByteArray installer = readAll(tools.pathOf("installer"));
    Response chunked;
    chunked.chunkSize = 64;
    UpdateInfo info = publish("/dl/Q-VPN-Setup.EXE", installer, chunked);
    info.sha256 = info.sha256.toUpper(); // a digest in capitals matches too
    // A staging folder of an earlier attempt goes.
    writeFile(QDir(tempFolder).filePath("FalcoraUpdate-earlier/left over.txt"), "old");

    WindowsUpdater updater(setup());
    runTask(updater.install(info, onProgress));

    EXPECT_THAT(events, ElementsAre("stop core", "exit 0"));
    const QString setupFile = QDir(staging()).filePath("FalcoraVPN-Setup.exe");
    EXPECT_EQ(readAll(setupFile), installer);
    EXPECT_FALSE(QFile::exists(QDir(tempFolder).filePath("FalcoraUpdate-earlier")));
    ASSERT_TRUE(waitUntil([&] {
        const auto calls = tools.calls("installer");
        return !calls.empty() && calls[0].arguments.size() == 6;
    }));
    EXPECT_THAT(tools.calls("installer")[0].arguments,
                ElementsAre("/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/UPDATE",
                            "/DIR=" + QDir::toNativeSeparators(appFolder),
                            "/LOG=" + QDir::toNativeSeparators(staging() + "/setup.log")));

    ASSERT_GT(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    const QString size = QString::number(installer.size());
    EXPECT_THAT(logLines(),
                ElementsAre("Обновление 0.3.0: скачиваю " + info.url.toString(),
                            "Обновление 0.3.0: скачано " + size + " байт, сумма совпала",
                            "Обновление 0.3.0: запуск установщика"));
}

TEST_F(UpdaterTest, ArchiveIsExpandedThroughEnvironmentAndHandedToTheCopyScript) {
    FakeTools::Behaviour powershell;
    powershell.recordEnvironment = {"LV_ZIP", "LV_DIR"};
    powershell.readStandardInput = false;
    powershell.script =
        R"(if [ -n "$LV_DIR" ]; then mkdir -p "$LV_DIR" && : > "$LV_DIR/lumivor.exe"; fi)";
    tools.add("powershell", powershell);
    Response noLength;
    noLength.omitContentLength = true;
    const QByteArray zip(5000, 'z');
    const UpdateInfo info = publish("/dl/app.zip", zip, noLength);

    WindowsUpdater updater(setup());
    runTask(updater.install(info, onProgress));

    EXPECT_THAT(events, ElementsAre("stop core", "exit 0"));
    EXPECT_TRUE(progress.empty()); // no length, no fractions
    EXPECT_EQ(readAll(QDir(staging()).filePath("update.zip")), zip);
    EXPECT_EQ(readAll(QDir(staging()).filePath("update.ps1")), kExpectedUpdatePs1);

    ASSERT_TRUE(waitUntil([&] {
        const auto calls = tools.calls("powershell");
        return calls.size() == 2 && calls[1].arguments.size() == 15;
    }));
    const auto calls = tools.calls("powershell");
    EXPECT_THAT(calls[0].arguments,
                ElementsAre("-NoProfile", "-Command",
                            "Expand-Archive -LiteralPath $env:LV_ZIP -DestinationPath $env:LV_DIR "
                            "-Force"));
    const QString zipPath = QDir::toNativeSeparators(staging() + "/update.zip");
    const QString unpacked = QDir::toNativeSeparators(staging() + "/new");
    EXPECT_EQ(calls[0].environment.value("LV_ZIP"), zipPath);
    EXPECT_EQ(calls[0].environment.value("LV_DIR"), unpacked);
    EXPECT_THAT(calls[1].arguments,
                ElementsAre("-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                            "-File", QDir::toNativeSeparators(staging() + "/update.ps1"), "-ProcId",
                            QString::number(QCoreApplication::applicationPid()), "-Src", unpacked,
                            "-Dst", QDir::toNativeSeparators(appFolder), "-Log",
                            QDir::toNativeSeparators(staging() + "/update.log")));
    EXPECT_TRUE(calls[1].environment.isEmpty());
    EXPECT_EQ(logLines().back(), "Обновление 0.3.0: перезапуск для установки");
}

TEST_F(UpdaterTest, ArchiveThatCannotBeUsedFailsBeforeTheCoreIsStopped) {
    const UpdateInfo info = publish("/dl/app.zip", "zip");
    struct Case {
        FakeTools::Behaviour powershell;
        QString expected;
    };
    FakeTools::Behaviour nested;
    nested.script = R"(mkdir -p "$LV_DIR/Q-VPN" && : > "$LV_DIR/Q-VPN/lumivor.exe")";
    FakeTools::Behaviour broken;
    broken.exitCode = 1;
    broken.standardError = "Архив повреждён";
    const std::vector<Case> cases{
        {nested, "Не удалось распаковать обновление: "},
        {broken, "Не удалось распаковать обновление: Архив повреждён"},
    };
    for (const Case& c : cases) {
        tools.add("powershell", c.powershell);
        WindowsUpdater updater(setup());
        EXPECT_EQ(updateError(updater.install(info, onProgress)), c.expected);
        EXPECT_TRUE(events.empty());
        // A failed attempt removes its staging folder.
        EXPECT_EQ(staging(), "<0 staging folders>");
    }
}

TEST_F(UpdaterTest, DownloadFailuresLeaveTheApplicationRunning) {
    tools.add("powershell");
    const QByteArray body(3000, 'b');
    Response stalled;
    stalled.stallAfterBytes = 1000;
    Response dropped;
    dropped.dropAfterBytes = 1000;
    Response silent;
    silent.neverAnswer = true;
    struct Case {
        UpdateInfo info;
        QString expected;
    };
    UpdateInfo wrongDigest = publish("/ok.zip", body);
    wrongDigest.sha256 = QString::fromLatin1(sha256Hex("something else"));
    const std::vector<Case> cases{
        {publish("/missing.zip", body, Response{404}), "Скачивание: HTTP 404"},
        {wrongDigest, "Контрольная сумма не совпала (скачано 3000 байт)"},
        {publish("/stall.zip", body, stalled), "Скачивание: нет данных"},
        {publish("/drop.zip", body, dropped), "Скачивание: "},
        {publish("/silent.zip", body, silent), "Скачивание: сервер не ответил"},
    };
    for (const Case& c : cases) {
        WindowsUpdater updater(setup());
        const QString message = updateError(updater.install(c.info, onProgress));
        EXPECT_TRUE(message.startsWith(c.expected))
            << c.info.url.path().toStdString() << ": " << message.toStdString();
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(staging(), "<0 staging folders>");
    }
    EXPECT_TRUE(tools.calls("powershell").empty());
}

TEST_F(UpdaterTest, AnInstallerChangedAfterTheDigestCheckIsNotStarted) {
    tools.add("installer", FakeTools::Behaviour{.readStandardInput = false});
    const QByteArray installer = readAll(tools.pathOf("installer"));
    const UpdateInfo info = publish("/dl/setup.exe", installer);
    UpdaterSetup s = setup();
    // Another program swaps the verified file while the core is being stopped.
    s.stopCore = [this]() -> QCoro::Task<> {
        events.push_back("stop core");
        QFile file(QDir(staging()).filePath("FalcoraVPN-Setup.exe"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write("#!/bin/sh\necho planted\n");
        co_return;
    };
    WindowsUpdater updater(s);
    EXPECT_EQ(updateError(updater.install(info, onProgress)),
              "Файл изменён после проверки: FalcoraVPN-Setup.exe");
    EXPECT_THAT(events, ElementsAre("stop core")); // no exit: the application keeps running
    QTest::qWait(200);
    EXPECT_TRUE(tools.calls("installer").empty());
}

namespace {

QCoro::Task<> installBoth(Updater& first, UpdateInfo a, Updater& second, UpdateInfo b) {
    // Tasks start when made: the second install begins while the first is downloading.
    QCoro::Task<> one = first.install(std::move(a), {});
    QCoro::Task<> two = second.install(std::move(b), {});
    co_await std::move(one);
    co_await std::move(two);
}

} // namespace

TEST_F(UpdaterTest, AnInstallStartedDuringAnotherLeavesThatOnesFolderAlone) {
    tools.add("installer", FakeTools::Behaviour{.readStandardInput = false});
    const QByteArray installer = readAll(tools.pathOf("installer"));
    Response slow;
    slow.chunkSize = 16; // 10 ms apart: the download takes a while
    const UpdateInfo first = publish("/dl/first.exe", installer, slow);
    const UpdateInfo second = publish("/dl/second.exe", installer);
    // The folders are the point here, not the time limits: the short ones of the other tests
    // ran out on a loaded machine under the sanitizers, with two downloads sharing the server.
    UpdaterSetup generous = setup();
    generous.limits.firstByte = generous.limits.idle = 5s;
    WindowsUpdater a(generous);
    WindowsUpdater b(generous);
    runTask(installBoth(a, first, b, second));
    EXPECT_THAT(events, ElementsAre("stop core", "exit 0", "stop core", "exit 0"));
    EXPECT_EQ(QDir(tempFolder).entryList({"FalcoraUpdate-*"}, QDir::Dirs).size(), 2);
}

#ifndef _WIN32

TEST_F(UpdaterTest, EachUpdateStagesInANewUserOnlyFolderWithAnUnpredictableName) {
    QStringList names;
    for (int i = 0; i < 2; ++i) {
        const QString folder = updatesteps::prepareStaging(tempFolder);
        const QFileInfo info(folder);
        EXPECT_TRUE(info.isDir() && !info.isSymLink());
        // Read, write and enter for the user, nothing for group and others (0700).
        EXPECT_EQ(info.permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
        EXPECT_TRUE(info.fileName().startsWith("FalcoraUpdate-"));
        EXPECT_GE(info.fileName().size(), QString("FalcoraUpdate-").size() + 24);
        names << info.fileName();
    }
    EXPECT_NE(names[0], names[1]);
}

TEST_F(UpdaterTest, CleanUpRemovesPlantedLinksButNeverFollowsThem) {
    // Someone else's folder, and links to it planted where the clean-up goes.
    const QString precious = root.filePath("precious");
    writeFile(precious + "/keep.txt", "mine");
    writeFile(QDir(tempFolder).filePath("FalcoraUpdate-old/file.txt"), "old");
    ASSERT_TRUE(QFile::link(precious, QDir(tempFolder).filePath("FalcoraUpdate-old/inside")));
    ASSERT_TRUE(QFile::link(precious, QDir(tempFolder).filePath("FalcoraUpdate-link")));

    const QString folder = updatesteps::prepareStaging(tempFolder);
    ASSERT_TRUE(QFile::link(precious, QDir(folder).filePath("new")));
    updatesteps::removeStaging(folder);

    EXPECT_EQ(readAll(precious + "/keep.txt"), "mine");
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(QFileInfo(QDir(tempFolder).filePath("FalcoraUpdate-link")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(QDir(tempFolder).filePath("FalcoraUpdate-old")));
}

TEST_F(UpdaterTest, LinuxStagesInThePrivateRuntimeFolderElseInTheDataFolder) {
    QTemporaryDir work;
    const QByteArray archive = makeTarGzFor(work.path());
    const UpdateInfo info = publish("/dl/app.tar.gz", archive);
    tools.add("sh", FakeTools::Behaviour{.readStandardInput = false});

    const QString runtime = root.filePath("runtime");
    QDir().mkpath(runtime);
    struct Case {
        QFile::Permissions mode;
        QString expectedParent;
    };
    const auto privateMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const std::vector<Case> cases{
        {privateMode, runtime},
        // A runtime folder others may write into is not used.
        {privateMode | QFile::WriteGroup | QFile::ReadGroup | QFile::ExeGroup, dataFolder},
    };
    for (const Case& c : cases) {
        QFile::setPermissions(runtime, c.mode);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        LinuxUpdater updater(setup());
        runTask(updater.install(info, onProgress));
        EXPECT_TRUE(stagingIn(c.expectedParent).startsWith(c.expectedParent + "/FalcoraUpdate-"))
            << c.expectedParent.toStdString();
        updatesteps::removeStaging(stagingIn(c.expectedParent));
    }
}

#endif

#ifndef _WIN32

namespace {

const QByteArray kExpectedUpdateSh =
    "#!/bin/sh\n"
    "pid=\"$1\"\n"
    "src=\"$2\"\n"
    "dst=\"$3\"\n"
    "log=\"$4\"\n"
    "core=\"$5\"\n"
    "echo \"start $(date -Iseconds)\" > \"$log\"\n"
    "i=0\n"
    "while kill -0 \"$pid\" 2>/dev/null && [ \"$i\" -lt 600 ]; do\n"
    "  sleep 0.1\n"
    "  i=$((i + 1))\n"
    "done\n"
    "pkill -x -- \"$core\" 2>/dev/null\n"
    "sleep 0.7\n"
    "code=99\n"
    "i=0\n"
    "while [ \"$i\" -lt 5 ]; do\n"
    "  cp -R -f -p -- \"$src/.\" \"$dst/\" 2>>\"$log\"\n"
    "  code=$?\n"
    "  if [ \"$code\" -eq 0 ]; then break; fi\n"
    "  sleep 2\n"
    "  i=$((i + 1))\n"
    "done\n"
    "echo \"copy $code\" >> \"$log\"\n"
    "\"$dst/lumivor\" </dev/null >/dev/null 2>&1 &\n";

// A .tar.gz of `files` (relative path -> content), made by the real tar.
QByteArray makeTarGz(const QString& workFolder, const std::map<QString, QByteArray>& files) {
    const QString tree = QDir(workFolder).filePath("tree");
    for (const auto& [path, content] : files)
        writeFile(QDir(tree).filePath(path), content);
    const QString archive = QDir(workFolder).filePath("build.tar.gz");
    QProcess tar;
    tar.start("tar", {"-czf", archive, "-C", tree, "."});
    tar.waitForFinished(10000);
    return readAll(archive);
}

QByteArray makeTarGzFor(const QString& workFolder) {
    return makeTarGz(workFolder, {{"lumivor", "new binary"}});
}

} // namespace

TEST_F(UpdaterTest, LinuxBuildIsUnpackedWithTarAndHandedToTheShellScript) {
    QTemporaryDir work;
    const QByteArray archive =
        makeTarGz(work.path(), {{"lumivor", "new binary"}, {"data/файл.txt", "данные"}});
    const UpdateInfo info = publish("/dl/app.tar.gz", archive);
    tools.add("sh", FakeTools::Behaviour{.readStandardInput = false});

    LinuxUpdater updater(setup());
    runTask(updater.install(info, onProgress));

    EXPECT_THAT(events, ElementsAre("stop core", "exit 0"));
    EXPECT_EQ(readAll(QDir(linuxStaging()).filePath("new/data/файл.txt")), "данные");
    EXPECT_EQ(readAll(QDir(linuxStaging()).filePath("update.sh")), kExpectedUpdateSh);
    ASSERT_TRUE(waitUntil([&] {
        const auto calls = tools.calls("sh");
        return !calls.empty() && calls[0].arguments.size() == 6;
    }));
    EXPECT_THAT(tools.calls("sh")[0].arguments,
                ElementsAre(linuxStaging() + "/update.sh",
                            QString::number(QCoreApplication::applicationPid()),
                            linuxStaging() + "/new", appFolder, linuxStaging() + "/update.log",
                            "lumivor-core"));
}

TEST_F(UpdaterTest, LinuxUnpackFailuresCarryTarsErrorOutput) {
    FakeTools::Behaviour failing;
    failing.exitCode = 2;
    failing.standardError = "gzip: stdin: not in gzip format";
    tools.add("tar", failing);
    tools.add("sh");
    LinuxUpdater updater(setup());
    EXPECT_EQ(updateError(updater.install(publish("/dl/app.tar.gz", "not gzip"), onProgress)),
              "Не удалось распаковать обновление: gzip: stdin: not in gzip format");
    ASSERT_EQ(tools.calls("tar").size(), 1u);
    const QStringList arguments = tools.calls("tar")[0].arguments;
    ASSERT_EQ(arguments.size(), 4);
    const QString folder = QFileInfo(arguments[1]).absolutePath();
    EXPECT_TRUE(folder.startsWith(dataFolder + "/FalcoraUpdate-")) << folder.toStdString();
    EXPECT_THAT(arguments, ElementsAre("-xzf", folder + "/update.tar.gz", "-C", folder + "/new"));
    EXPECT_FALSE(QFileInfo::exists(folder)); // removed after the failure
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(tools.calls("sh").empty());
}

TEST_F(UpdaterTest, LinuxLatestWithoutALinuxBuildOffersNothing) {
    server.route("/dl/app/latest.json",
                 Response{200, {}, R"({"windows":{"version":"9.0.0","url":"https://h/w.zip",
                 "sha256":"aa"}})"});
    LinuxUpdater updater(setup());
    EXPECT_EQ(runTask(updater.latest()), std::nullopt);
}

// The copy script itself, run by the real shell on folders with spaces and Cyrillic letters.
TEST(LinuxUpdateScript, WaitsEndsTheCoreCopiesOverAndStartsTheNewBuild) {
    QTemporaryDir root;
    const QString src = root.filePath("Обновление новое");
    const QString dst = root.filePath("Программа Q-VPN");
    const QString log = root.filePath("журнал обновления.log");
    writeFile(src + "/lumivor",
              "#!/bin/sh\necho \"started $*\" > \"$(dirname \"$0\")/started.txt\"\n");
    QFile::setPermissions(src + "/lumivor", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(src + "/data/новый.txt", "new");
    writeFile(dst + "/lumivor", "old");
    writeFile(dst + "/data/старый.txt", "kept");
    const QString script = root.filePath("update.sh");
    writeFile(script, LinuxUpdater::kUpdateScript);

    // A process that already ended stands for the application.
    QProcess ended;
    ended.start("true");
    ASSERT_TRUE(ended.waitForFinished(5000));
    const qint64 endedPid = ended.processId() ? ended.processId() : 999999;
    // A left-over core under a name no other process has.
    const QString coreName = "qvc" + QString::number(QCoreApplication::applicationPid() % 100000);
    const QString corePath = root.filePath(coreName);
    ASSERT_TRUE(QFile::copy("/bin/sleep", corePath));
    QProcess core;
    core.start(corePath, {"30"});
    ASSERT_TRUE(core.waitForStarted(5000));

    QProcess run;
    run.start("/bin/sh", {script, QString::number(endedPid), src, dst, log, coreName});
    ASSERT_TRUE(run.waitForFinished(8000));
    EXPECT_EQ(run.exitCode(), 0);

    EXPECT_TRUE(core.waitForFinished(3000)); // ended by the script
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(dst + "/started.txt"); }, 3s));
    EXPECT_EQ(readAll(dst + "/started.txt"), "started \n");
    EXPECT_EQ(readAll(dst + "/data/новый.txt"), "new");
    EXPECT_EQ(readAll(dst + "/data/старый.txt"), "kept");
    const QByteArray logText = readAll(log);
    EXPECT_TRUE(logText.startsWith("start ")) << logText.toStdString();
    EXPECT_TRUE(logText.endsWith("copy 0\n")) << logText.toStdString();
}

#endif
