#pragma once

#include "core/app_info.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

class QNetworkAccessManager;

// Failure of an update check or installation. `message` is Russian and meant for the log.
class UpdateError : public std::exception {
public:
    explicit UpdateError(QString message);
    const char* what() const noexcept override { return utf8_.c_str(); }

    QString message;

private:
    std::string utf8_;
};

// A published build, as the manifest describes it.
struct UpdateInfo {
    QString version;
    QUrl url;       // always has a scheme
    QString sha256; // hexadecimal, either letter case

    // An installer when the URL's path ends in ".exe" (any letter case), else an archive.
    bool isInstaller() const;
    bool operator==(const UpdateInfo&) const = default;
};

// The build that the manifest offers for `platform` ("windows" or "linux"), or none when the
// manifest offers no usable one. Throws UpdateError when a present build has a "notes" value
// of a wrong type or a wrongly typed address or digest.
std::optional<UpdateInfo> parseManifest(const nlohmann::json& manifest,
                                        const std::string& platform = "windows");

// The manifest's bytes as downloaded: parses them and reads the build for `platform`. Throws
// UpdateError for text that is not JSON (the parser's message), JSON nested too deep, or JSON
// that is not an object, and as parseManifest does.
std::optional<UpdateInfo> readManifest(const QByteArray& body,
                                       const std::string& platform = "windows");

// A larger manifest is refused.
inline constexpr qint64 kMaxManifestBytes = 1024 * 1024;

// Downloads "<service>/dl/app/latest.json" and reads the build for `platform`. Fails with
// UpdateError.
QCoro::Task<std::optional<UpdateInfo>>
fetchLatest(QNetworkAccessManager* network, std::string platform = "windows",
            std::chrono::milliseconds limit = std::chrono::seconds(20));

// Positive when `version` is newer than `running`, 0 when the first three numbers are equal,
// negative when older. Parts are split at ".", "+" and "-"; a part that is not a decimal
// number counts as 0. Parts of any length compare by their digits (a part beyond 64 bits is
// not 0); the result is then +1 or -1.
int compareVersions(const QString& version,
                    const QString& running = QString::fromLatin1(appinfo::kVersion));
