#pragma once

#include <QMetaType>
#include <QString>
#include <variant>

// What the core runner reports about the VPN core process.

// The core printed a line containing "started": it is ready. Every such line is one event.
struct CoreStarted {
    bool operator==(const CoreStarted&) const = default;
};

// The core ended without being asked to.
struct CoreExited {
    int exitCode = 0;
    QString output; // the last output lines, joined with "\n"
    bool operator==(const CoreExited&) const = default;
};

using CoreEvent = std::variant<CoreStarted, CoreExited>;

Q_DECLARE_METATYPE(CoreEvent)
