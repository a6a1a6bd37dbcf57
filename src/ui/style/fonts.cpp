#include "ui/style/fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace fonts {
namespace {

// The first family of the list that is installed, else the system's choice for the hint.
QString pick(const QStringList& wanted, QFontDatabase::SystemFont fallback) {
    const QStringList installed = QFontDatabase::families();
    for (const QString& family : wanted)
        if (installed.contains(family, Qt::CaseInsensitive))
            return family;
    return QFontDatabase::systemFont(fallback).family();
}

} // namespace

QString uiFamily() {
    static const QString family =
        pick({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans"),
              QStringLiteral("Noto Sans"), QStringLiteral("Liberation Sans")},
             QFontDatabase::GeneralFont);
    return family;
}

QString monoFamily() {
    static const QString family =
        pick({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
              QStringLiteral("Noto Sans Mono"), QStringLiteral("Liberation Mono")},
             QFontDatabase::FixedFont);
    return family;
}

QFont ui(double pixelSize, QFont::Weight weight) {
    QFont font(uiFamily());
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QFont mono(double pixelSize, QFont::Weight weight) {
    QFont font(monoFamily());
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(weight);
    return font;
}

} // namespace fonts
