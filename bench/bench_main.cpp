// The entry point of every benchmark: Google Benchmark inside a Qt application object, so
// benchmarks can use the event loop, sockets and child processes.
#include <QCoreApplication>
#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qputenv("STANDIN_CORE_NO_ADAPTER", "1"); // the stand-in core makes no TUN adapter here
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
