#pragma once

#include "core/servers.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <optional>
#include <vector>

enum class VpnStatus { noKey, off, connecting, connected, noServer, expired };

// The update card reads these in this order of meaning.
enum class UpdatePhase { idle, checking, upToDate, available, downloading, error };

// The leak protection: none, holding with the tunnel up, or holding while the tunnel is down
// (everything but the core is refused).
enum class Protection { off, on, blocking };

QString statusName(VpnStatus status);
QString protectionName(Protection protection);
// The status in words, as the power ring and the command line show it ("ОТКЛЮЧЁН", ...).
QString statusWords(VpnStatus status);

// The values a snapshot change replaces. A value left unset (or set to none) keeps the
// current field; clearError and clearConnectedAt empty those two fields whatever is given.
struct StatePatch {
    std::optional<VpnStatus> status;
    std::optional<QString> email;
    std::optional<QDateTime> expireAt;
    std::optional<qint64> used;
    std::optional<qint64> total;
    std::optional<QString> error;
    std::optional<bool> renewSoon;
    std::optional<bool> trial;
    std::optional<ServerList> servers;
    std::optional<QString> selectedId;
    std::optional<QDateTime> connectedAt;
    std::optional<QMap<QString, int>> pings;
    std::optional<bool> pinging;
    std::optional<qint64> rx;
    std::optional<qint64> tx;
    std::optional<bool> trialStarting;
    bool clearError = false;
    bool clearConnectedAt = false;
};

// The user-visible state: an immutable value, replaced whole by the controller on every change.
struct AppState {
    VpnStatus status = VpnStatus::noKey;
    std::optional<QString> maskedKey;
    std::optional<QString> email;
    std::optional<QDateTime> expireAt;
    qint64 used = 0;
    qint64 total = 0;
    std::optional<QString> error;
    bool renewSoon = false;
    bool trial = false;
    ServerList servers; // shared between snapshots: copying a state does not copy it
    std::optional<QString> selectedId;
    std::optional<QDateTime> connectedAt;
    QMap<QString, int> pings; // entry id -> best delay in ms, -1 for no answer
    bool pinging = false;
    qint64 rx = 0;
    qint64 tx = 0;
    bool anon = false;
    bool trialStarting = false;

    // maskedKey and anon are always copied: they change only with a whole new snapshot.
    AppState copyWith(const StatePatch& patch) const;

    // The entry to use for selectedId (the fallback entry when the id is missing).
    std::optional<ServerChoice> selected() const;
};
