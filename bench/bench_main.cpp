// The entry point of every benchmark: Google Benchmark inside a Qt application object, so
// benchmarks can use the event loop, sockets and child processes.
// It exits with 1 when a budget (budget.h) was missed.
#include "budget.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return benchbudget::runAndCheck(argc, argv);
}
