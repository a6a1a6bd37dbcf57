// qvpn-icon-sizes <logo.png> <out-folder> <size>...: writes <out-folder>/<size>x<size>/lumivor.png
// for each size, scaled down smoothly from the logo.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: qvpn-icon-sizes <logo.png> <out-folder> <size>...\n", stderr);
        return 2;
    }
    const QImage logo(QString::fromLocal8Bit(argv[1]));
    if (logo.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QDir out(QString::fromLocal8Bit(argv[2]));
    for (int i = 3; i < argc; ++i) {
        const int size = QString::fromLatin1(argv[i]).toInt();
        if (size <= 0 || size > 4096)
            return 2;
        const QString folder = QStringLiteral("%1x%1").arg(size);
        out.mkpath(folder);
        const QImage icon = logo.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!icon.save(out.filePath(folder + QStringLiteral("/lumivor.png"))))
            return 1;
    }
    return 0;
}
