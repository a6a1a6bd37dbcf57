#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// Reduces every accepted shape of an access key (bare code, subscription link, "lumi://add/"
// link) to the bare key code: 6 to 64 ASCII letters, digits, "_" or "-".
std::optional<QString> parseAccessKey(const QString& text);

// True when `code` is a well-formed key code.
bool isKeyCode(const QString& code);

// "<api>?a=sub&k=<code>" on the configured service.
QUrl subscriptionUri(const QString& keyCode);

// The only form in which a key is shown or logged: four bullets and the last four characters.
QString maskKey(const QString& keyCode);
