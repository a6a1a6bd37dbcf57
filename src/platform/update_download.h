#pragma once

#include "core/process.h"
#include "platform/updater.h"

// Steps shared by the operating systems' updaters.
namespace updatesteps {

// "<temp>/FalcoraUpdate", emptied and created anew. Throws UpdateError.
QString prepareStaging(const QString& tempFolder);

// Streams `info.url` into `target`, calling onProgress per received chunk when the size is
// known, then checks the SHA-256 of the written file. Returns the number of bytes received.
// Logs the start and the verified end. Throws UpdateError.
QCoro::Task<qint64> downloadVerified(UpdaterSetup setup, UpdateInfo info, QString target,
                                     std::function<void(double)> onProgress);

// Runs the unpacking tool; fails, with the tool's error output, unless it succeeded and left
// `expectedProgram` in `folder`. Throws UpdateError.
QCoro::Task<> unpack(ProcessRequest tool, QString folder, QString expectedProgram);

// Writes the update script whole (atomically). Throws UpdateError.
void writeScript(const QString& path, const QByteArray& text);

// Starts `program` detached. Throws UpdateError when it cannot start.
void startDetached(const QString& program, const QStringList& arguments,
                   const QString& workingFolder);

} // namespace updatesteps
