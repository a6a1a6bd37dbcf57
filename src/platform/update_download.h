#pragma once

#include "core/process.h"
#include "platform/updater.h"

// Steps shared by the operating systems' updaters.
namespace updatesteps {

// A new staging folder "<parent>/FalcoraUpdate-<random>" that the user's other programs
// cannot write into: created fresh (anything planted at the name is refused, never reused),
// mode 0700 on Unix, an access list of Administrators and SYSTEM only on Windows. Staging
// folders left by earlier attempts are deleted first (links are not followed). Throws
// UpdateError.
QString prepareStaging(const QString& parent);

// Deletes a staging folder and everything in it without following links: a link planted
// inside is removed, never what it points to. Errors are ignored.
void removeStaging(const QString& folder);

// A file about to be run whose SHA-256 was checked again while it is held open; on Windows
// nobody can write, rename or delete it until the holder goes (the process ends right after
// the launch).
class HeldFile {
public:
    // Throws UpdateError "Файл изменён после проверки: <name>" when the digest differs.
    HeldFile(const QString& path, const QString& expectedSha256);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    void* handle_ = nullptr;
};

QString sha256Hex(const QByteArray& bytes);

// Streams `info.url` into `target`, calling onProgress per received chunk when the size is
// known, then checks the SHA-256 of the written file. Returns the number of bytes received.
// Logs the start and the verified end. Throws UpdateError.
QCoro::Task<qint64> downloadVerified(UpdaterSetup setup, UpdateInfo info, QString target,
                                     std::function<void(double)> onProgress);

// Runs the unpacking tool; fails, with the tool's error output, unless it succeeded and left
// `expectedProgram` in `folder`. Throws UpdateError.
QCoro::Task<> unpack(ProcessRequest tool, QString folder, QString expectedProgram);

// Writes the update script whole (atomically, synced). Throws UpdateError.
void writeScript(const QString& path, const QByteArray& text);

// Starts `program` detached. Throws UpdateError when it cannot start.
void startDetached(const QString& program, const QStringList& arguments,
                   const QString& workingFolder);

} // namespace updatesteps
