// The demo service as the demo script runs it: started with --env-file, ended by a signal. Its
// certificate authority's key never stays on disk, and its folder goes with it.
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::waitUntil;

TEST(DemoService, EndsOnASignalWithoutLeavingItsFolderOrTheCaKey) {
    // Each signal gets a fresh service and folder, so one run cannot affect the next.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        QTemporaryDir dir;
        const QString envFile = dir.filePath("service.env");
        QProcess service;
        service.setProcessChannelMode(QProcess::MergedChannels);
        service.start(QStringLiteral(QVPN_DEMO_SERVICE), {"--env-file", envFile});
        ASSERT_TRUE(service.waitForStarted(5000));
        // The service writes its environment file once ready; until then the file is missing or
        // empty.
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(envFile).size() > 0; }, 20s))
            << service.readAll().toStdString();

        QFile env(envFile);
        ASSERT_TRUE(env.open(QIODevice::ReadOnly));
        QString caFile;
        // mid(13) skips "QVPN_CA_FILE=", which is 13 characters, leaving the path.
        for (const QByteArray& line : env.readAll().split('\n'))
            if (line.startsWith("QVPN_CA_FILE="))
                caFile = QString::fromUtf8(line.mid(13));
        ASSERT_TRUE(QFileInfo(caFile).isFile()) << caFile.toStdString();
        const QString folder = QFileInfo(caFile).absolutePath();
        // The only key file left in the certificate folder is server.key.
        EXPECT_EQ(QDir(folder).entryList({"*.key"}, QDir::Files), QStringList{"server.key"})
            << "the CA's key is not needed once the server's certificate is signed";

        // ::kill sends the chosen signal; QProcess::terminate would only ever send SIGTERM.
        ASSERT_EQ(::kill(static_cast<pid_t>(service.processId()), signal), 0);
        ASSERT_TRUE(service.waitForFinished(10000));
        EXPECT_EQ(service.exitStatus(), QProcess::NormalExit) << signal;
        EXPECT_EQ(service.exitCode(), 0) << signal;
        // The exit must be normal with code 0, and the folder must be gone afterwards.
        EXPECT_FALSE(QFileInfo::exists(folder)) << signal << ": " << folder.toStdString();
    }
}
