#pragma once

#include <QString>
#include <QStringList>

// Masks the secrets a log may hold before it leaves the program (saved to a file, copied):
// server UUIDs (every 8-4-4-4-12 hexadecimal group, as in VLESS links and core configurations)
// become "********-****-****-****-****" followed by their last four digits; access keys given
// as "k=<code>" query values and "lumi://add/<code>" links, and every occurrence of a known
// key code, are reduced to maskKey's form. Everything else is kept as it stands.
QString maskLogSecrets(const QString& text, const QStringList& knownKeys = {});
