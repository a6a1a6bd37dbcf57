#pragma once

// Budgets of the benchmarks, checked once every benchmark has run: the program then exits
// with 1 when one is missed, so a benchmark run can fail like a test. Each budget names the
// run by its function and arguments as Google Benchmark prints them ("BM_Update/5000",
// "BM_Test/endpoints:200/delay:100"; no "/iterations:" or "/real_time") and a figure of it:
// "real_ms" or "cpu_ms" (per iteration; cpu_ms counts the benchmark thread only) or a counter's
// name. With repetitions the median of the repeated runs is used. A budget whose run was filtered
// out (or whose baseline was) is reported as not run and does not fail.

#include <string>

namespace benchbudget {

struct Budget {
    std::string run;
    std::string figure;
    double limit = 0;
    // When set, `limit` is a ratio: run's figure / baseline's same figure.
    std::string baseline;
    std::string what; // printed with the verdict
};

// Registers a budget; returns true so it can initialise a namespace-scope constant.
bool add(Budget budget);

// Initialises Google Benchmark with the arguments, runs the benchmarks, prints every budget's
// verdict and returns the exit code: 0 when all that ran were met, 1 otherwise.
int runAndCheck(int argc, char** argv);

} // namespace benchbudget
