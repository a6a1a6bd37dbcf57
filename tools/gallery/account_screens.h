#pragma once

#include <QDir>
#include <QString>

// Writes the account and settings screens' PNGs into `out`; `only` picks one shot by name.
bool renderAccountScreens(const QDir& out, double scale, const QString& only);
