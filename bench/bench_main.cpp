// The entry point of every benchmark: Google Benchmark inside a Qt application object, so
// benchmarks can use the event loop, sockets and child processes.
// It exits with 1 when a budget (budget.h) was missed.
#include "budget.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qputenv("STANDIN_CORE_NO_ADAPTER", "1"); // the stand-in core makes no TUN adapter here
    return benchbudget::runAndCheck(argc, argv);
}
