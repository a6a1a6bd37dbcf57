#include "platform/update_download.h"

#include "core/app_log.h"
#include "core/reply_wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSaveFile>
#include <cstdio>
#include <cstdlib>

void UpdaterSetup::defaultExitProcess(int code) {
    std::fflush(nullptr);
    // No destructors: the new build is already taking over and waits for this process to end.
    std::_Exit(code);
}

namespace updatesteps {

namespace {

QString seconds(std::chrono::milliseconds limit) {
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

QString fileSha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UpdateError(QStringLiteral("Не удалось прочитать ") + path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        throw UpdateError(QStringLiteral("Не удалось прочитать ") + path);
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

QString prepareStaging(const QString& tempFolder) {
    const QString staging = QDir(tempFolder).filePath(QStringLiteral("FalcoraUpdate"));
    QDir dir(staging);
    if (dir.exists() && !dir.removeRecursively())
        throw UpdateError(QStringLiteral("Не удалось очистить папку обновления ") + staging);
    if (!QDir().mkpath(staging))
        throw UpdateError(QStringLiteral("Не удалось создать папку обновления ") + staging);
    return staging;
}

QCoro::Task<qint64> downloadVerified(UpdaterSetup setup, UpdateInfo info, QString target,
                                     std::function<void(double)> onProgress) {
    setup.log->info(QStringLiteral("Обновление ") + info.version + QStringLiteral(": скачиваю ") +
                    info.url.toString());
    const QString scheme = info.url.scheme();
    if (scheme != QStringLiteral("https") && scheme != QStringLiteral("http"))
        throw UpdateError(QStringLiteral("Скачивание: адрес не http(s)"));
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw UpdateError(QStringLiteral("Не удалось создать файл ") + target);

    ReplyPtr reply(setup.network->get(QNetworkRequest(info.url)));
    QElapsedTimer waiting;
    waiting.start();
    while (!reply->isFinished() && replyStatus(reply.get()) == 0) {
        const auto left = setup.limits.firstByte - std::chrono::milliseconds(waiting.elapsed());
        if (left.count() <= 0 || !co_await awaitReplyActivity(reply.get(), left))
            throw UpdateError(QStringLiteral("Скачивание: сервер не ответил за ") +
                              seconds(setup.limits.firstByte) + QStringLiteral(" с"));
    }
    const int status = replyStatus(reply.get());
    if (status == 0)
        throw UpdateError(QStringLiteral("Скачивание: ") + reply->errorString());
    if (status != 200)
        throw UpdateError(QStringLiteral("Скачивание: HTTP ") + QString::number(status));

    const qint64 expected =
        std::max<qint64>(0, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    qint64 received = 0;
    for (;;) {
        if (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->readAll();
            if (file.write(chunk) != chunk.size())
                throw UpdateError(QStringLiteral("Не удалось записать ") + target);
            received += chunk.size();
            if (expected > 0 && onProgress)
                onProgress(std::min(1.0, static_cast<double>(received) / expected));
            continue;
        }
        if (reply->isFinished())
            break;
        if (!co_await awaitReplyActivity(reply.get(), setup.limits.idle))
            throw UpdateError(QStringLiteral("Скачивание: нет данных ") +
                              seconds(setup.limits.idle) + QStringLiteral(" с"));
    }
    if (reply->error() != QNetworkReply::NoError)
        throw UpdateError(QStringLiteral("Скачивание: ") + reply->errorString());
    if (!file.flush())
        throw UpdateError(QStringLiteral("Не удалось записать ") + target);
    file.close();

    // The digest is taken from what reached the disk, not from the bytes in memory.
    if (fileSha256(target) != info.sha256.toLower())
        throw UpdateError(QStringLiteral("Контрольная сумма не совпала (скачано ") +
                          QString::number(received) + QStringLiteral(" байт)"));
    setup.log->info(QStringLiteral("Обновление ") + info.version + QStringLiteral(": скачано ") +
                    QString::number(received) + QStringLiteral(" байт, сумма совпала"));
    co_return received;
}

void startDetached(const QString& program, const QStringList& arguments,
                   const QString& workingFolder) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingFolder);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached())
        throw UpdateError(QStringLiteral("Не удалось запустить ") + program);
}

QCoro::Task<> unpack(ProcessRequest tool, QString folder, QString expectedProgram) {
    const ProcessResult unpacked = co_await runProcess(tool);
    const bool complete =
        unpacked.succeeded() && QFileInfo(QDir(folder).filePath(expectedProgram)).isFile();
    if (!complete)
        throw UpdateError(QStringLiteral("Не удалось распаковать обновление: ") +
                          QString::fromLocal8Bit(unpacked.standardError));
}

void writeScript(const QString& path, const QByteArray& text) {
    QSaveFile script(path);
    if (!script.open(QIODevice::WriteOnly) || script.write(text) != text.size() || !script.commit())
        throw UpdateError(QStringLiteral("Не удалось записать ") + path);
}

} // namespace updatesteps
