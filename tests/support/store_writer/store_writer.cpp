// Writes two values into a store, one after the other, again and again until it is killed.
// The fault tests kill it at random moments and then read the file with the real store.
//
//   fault_store_writer key|choice <file> <length-a> <length-b>
//
// The values are "a" repeated <length-a> times and "b" repeated <length-b> times, so a read
// that mixes them, or cuts one short, cannot pass for either.
#include "core/local_stores.h"
#include "platform/linux/file_key_store.h"

#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <qcoro/qcorotask.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5 ||
        (args[1] != QLatin1String("key") && args[1] != QLatin1String("choice"))) {
        std::fputs("usage: fault_store_writer key|choice <file> <length-a> <length-b>\n", stderr);
        return 2;
    }
    const bool key = args[1] == QLatin1String("key");
    const QString values[2] = {QString(args[3].toInt(), QLatin1Char('a')),
                               QString(args[4].toInt(), QLatin1Char('b'))};
    FileKeyStore keyStore(args[2]);
    FileChoiceStore choiceStore(args[2]);
    for (long round = 0;; ++round) {
        const QString& value = values[round % 2];
        try {
            QCoro::waitFor(key ? keyStore.write(value) : choiceStore.write(value));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "write failed: %s\n", e.what());
            return 1;
        }
        if (round == 0) {
            std::fputs("written\n", stdout);
            std::fflush(stdout);
        }
    }
}
