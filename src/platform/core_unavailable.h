#pragma once

#include <QString>
#include <stdexcept>

// The core executable is missing or the system refuses to run it. Retrying cannot help, so
// the controller reports it once, in words the user can act on, instead of blaming the server.
class CoreUnavailableError : public std::runtime_error {
public:
    explicit CoreUnavailableError(const QString& text)
        : std::runtime_error(text.toStdString()), text_(text) {}
    QString text() const { return text_; }

private:
    QString text_;
};

// The error for `executable` that the system could not start: missing, or there but not
// runnable (no right to run it, a damaged file).
CoreUnavailableError coreUnavailable(const QString& executable);
