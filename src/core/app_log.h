#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

// The application's own log: one line per event, "[LEVEL] dd.MM.yyyy HH:mm:ss | message",
// kept in a bounded file (halved above maxBytes) and as an in-memory tail for the logs screen.
// It never reports a file-system failure: the memory tail keeps working.
class AppLog {
public:
    static constexpr int kMaxLines = 3000;
    static constexpr qint64 kMaxBytes = 524288;

    // Loads the file's tail. Never fails.
    explicit AppLog(QString file);
    virtual ~AppLog() = default;

    void info(const QString& message) { add(QStringLiteral("INFO"), message); }
    void warn(const QString& message) { add(QStringLiteral("WARN"), message); }
    void error(const QString& message) { add(QStringLiteral("ERROR"), message); }

    // The in-memory entries, oldest first.
    QStringList lines() const { return lines_; }
    // Empties the memory and the file (an absent file stays absent).
    void clear();
    QString file() const { return file_; }

    // One formatted entry, line feeds shown as " ⏎ ".
    static QString formatLine(const QString& level, const QDateTime& localTime,
                              const QString& message);

private:
    void add(const QString& level, const QString& message);
    void loadTail();
    // Halves the file of `size` bytes; false when the entry must not be written to it.
    bool halveOrHold(qint64 size);

    static constexpr qint64 kHalvingRetryMs = 60000;

    QString file_;
    qint64 maxBytes_ = kMaxBytes;
    QStringList lines_;
    QElapsedTimer halvingFailed_; // started by the last failed halving
};
