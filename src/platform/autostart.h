#pragma once

#include <QString>
#include <exception>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

class AppLog;

// Failure of an autostart change; `message` begins with "Автозапуск: ".
class AutostartError : public std::exception {
public:
    explicit AutostartError(QString message);
    const char* what() const noexcept override { return utf8_.c_str(); }

    QString message;

private:
    std::string utf8_;
};

// Start of the application at logon, with "--autostart". The stored setting is the operating
// system's own record (a scheduled task, an autostart entry). Operations are virtual so a fake
// can stand in for it.
class Autostart {
public:
    virtual ~Autostart() = default;
    // Whether the application starts at logon; repairs a record that names another executable.
    virtual QCoro::Task<bool> isEnabled() = 0;
    virtual QCoro::Task<> setEnabled(bool enabled) = 0;
};

// The autostart of this operating system for the running executable (defined by the
// platform's own source file).
std::unique_ptr<Autostart> createAutostart(QString executablePath, AppLog& log);
