#pragma once

#include "platform/autostart.h"

#include <QByteArray>

// Start at logon through an XDG autostart entry, "<config>/autostart/lumivor.desktop", where
// <config> is $XDG_CONFIG_HOME or ~/.config. The entry starts the running executable with
// "--autostart"; its TryExec makes desktops skip it once the executable is gone, and it shows
// the "lumivor" icon of the desktop theme.
class XdgAutostart : public Autostart {
public:
    // `configHome` empty: taken from the environment.
    XdgAutostart(QString executablePath, AppLog& log, QString configHome = {});

    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<> setEnabled(bool enabled) override;

    QString entryPath() const { return entryPath_; }
    // The whole entry for `executablePath`.
    static QByteArray entryText(const QString& executablePath);
    // The Exec value that starts `executablePath` with "--autostart", quoted and escaped by the
    // Desktop Entry rules.
    static QString execValue(const QString& executablePath);
    // The TryExec value: the executable's path, escaped as a string value.
    static QString tryExecValue(const QString& executablePath);

private:
    QString executablePath_;
    AppLog& log_;
    QString entryPath_;
};
