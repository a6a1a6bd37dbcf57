#include "platform/update_download.h"

#include "core/app_log.h"
#include "core/local_stores.h"
#include "core/reply_wait.h"
#include "platform/windows/console_text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifdef Q_OS_WIN
#include "platform/windows/win32_files.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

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

namespace {

constexpr auto kStagingPrefix = "FalcoraUpdate-";

std::filesystem::path fsPath(const QString& path) {
    return std::filesystem::path(path.toStdU16String());
}

// Creates `path` as a new private folder; false when anything already exists there.
bool createPrivateFolder(const QString& path, QString* problem) {
#ifdef Q_OS_WIN
    unsigned long code = 0;
    if (win32::createAdminOnlyFolder(QDir::toNativeSeparators(path).toStdWString(), &code))
        return true;
    *problem = QStringLiteral("ошибка ") + QString::number(code);
    return false;
#else
    // mkdir never reuses what exists, a planted link included.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        *problem = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The mode is exact whatever the umask; the folder must be ours and a real folder.
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0700) {
        *problem = QStringLiteral("папка не частная");
        return false;
    }
    return true;
#endif
}

// Staging folders of installs of this process that have not ended: an install that starts
// while another is still downloading must not delete that one's folder.
QSet<QString>& foldersInUse() {
    static QSet<QString> folders;
    return folders;
}

void removeOldStaging(const QString& parent) {
    std::error_code error;
    std::filesystem::directory_iterator entries(fsPath(parent), error);
    if (error)
        return;
    for (const auto& entry : entries) {
        const QString name = QString::fromStdU16String(entry.path().filename().u16string());
        if (!name.startsWith(QLatin1String(kStagingPrefix)) ||
            foldersInUse().contains(QDir(parent).filePath(name)))
            continue;
        // Only real folders: a link or junction with the name is removed itself, never followed.
        const auto type = entry.symlink_status(error).type();
        if (error)
            continue;
        if (type == std::filesystem::file_type::directory)
            removeStaging(QString::fromStdU16String(entry.path().u16string()));
        else
            std::filesystem::remove(entry.path(), error);
    }
}

} // namespace

QString prepareStaging(const QString& parent) {
    if (!QDir().mkpath(parent))
        throw UpdateError(QStringLiteral("Не удалось создать папку ") + parent);
    removeOldStaging(parent);
    QString problem;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // 128 random bits: no other program can guess the name in advance.
        const QString name = QLatin1String(kStagingPrefix) +
                             QString::number(QRandomGenerator::system()->generate64(), 16) +
                             QString::number(QRandomGenerator::system()->generate64(), 16);
        const QString staging = QDir(parent).filePath(name);
        if (createPrivateFolder(staging, &problem)) {
            foldersInUse().insert(staging);
            return staging;
        }
    }
    throw UpdateError(QStringLiteral("Не удалось создать папку обновления в ") + parent +
                      QStringLiteral(": ") + problem);
}

void removeStaging(const QString& folder) {
    foldersInUse().remove(folder);
    // remove_all works on the link entries themselves (symlink_status), never on their targets.
    std::error_code error;
    std::filesystem::remove_all(fsPath(folder), error);
}

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

HeldFile::HeldFile(const QString& path, const QString& expectedSha256) {
#ifdef Q_OS_WIN
    handle_ = win32::holdFileAgainstChanges(QDir::toNativeSeparators(path).toStdWString());
    if (!handle_)
        throw UpdateError(QStringLiteral("Не удалось открыть ") + path);
#endif
    // Read while held: what is checked here is what starts.
    if (fileSha256(path) != expectedSha256.toLower()) {
#ifdef Q_OS_WIN
        win32::releaseFile(handle_);
#endif
        throw UpdateError(QStringLiteral("Файл изменён после проверки: ") +
                          QFileInfo(path).fileName());
    }
}

HeldFile::~HeldFile() {
#ifdef Q_OS_WIN
    win32::releaseFile(handle_);
#endif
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
                          decodeConsoleText(unpacked.standardError));
}

void writeScript(const QString& path, const QByteArray& text) {
    try {
        writeFileAtomically(path, text);
    } catch (const StoreError&) {
        throw UpdateError(QStringLiteral("Не удалось записать ") + path);
    }
}

} // namespace updatesteps
