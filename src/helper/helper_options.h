#pragma once

#include <QString>
#include <optional>
#include <sys/types.h>

// The helper's start-up settings: the root-owned settings file (key=value lines: `core`,
// `core_user`), overridden by the command line.
struct HelperOptions {
    QString socketPath = QStringLiteral("/run/lumivor/helper.sock");
    QString runDir = QStringLiteral("/run/lumivor");
    QString configFile = QStringLiteral("/etc/lumivor/helper.conf");
    QString corePath = QStringLiteral("/usr/local/lib/lumivor/lumivor-core");
    QString coreUser = QStringLiteral("lumivor-core");
    std::optional<uid_t> coreUid;
    std::optional<gid_t> coreGid;
};

// Applies the settings file's `core` and `core_user` lines to `options`. The file is taken
// only when it is a regular file owned by root and writable by nobody else (else an error
// text). A missing file is no error: the defaults hold.
QString applyHelperConfigFile(HelperOptions& options);

// Parses "key=value" lines ('#' starts a comment line); unknown keys are ignored.
void applyHelperConfigText(HelperOptions& options, const QByteArray& text);
