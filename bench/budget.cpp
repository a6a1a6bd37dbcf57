/*
 * Registers budgets in a function-local static list, runs every benchmark through a reporter that
 * prints the usual console output and keeps each iteration run's figures under the run's name,
 * then checks each budget against the median of its figure. Budgets register through add() from
 * namespace-scope constants, so the list fills during static initialisation, before runAndCheck
 * reads it. A budget with a baseline is judged on the ratio of the two medians. Each missed budget
 * counts, and any miss makes the exit code 1.
 */
#include "budget.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace benchbudget {
namespace {

// A function-local static, so add() called from other files' namespace-scope initialisers always
// finds the vector constructed, whatever order those files initialise in.
std::vector<Budget>& budgets() {
    static std::vector<Budget> list;
    return list;
}

// The console output as usual, and every iteration run's figures kept by name.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            // Aggregate rows of repetitions (mean, median, stddev) are skipped; each repeated run
            // instead adds one value per figure under the same name, which median() reduces later.
            if (run.run_type != Run::RT_Iteration)
                continue;
            // The function and its arguments: "/iterations:3", "/real_time" and the like are
            // left out of the name a budget uses.
            const std::string name = run.run_name.args.empty()
                                         ? run.run_name.function_name
                                         : run.run_name.function_name + "/" + run.run_name.args;
            Figures& figures = runs[name];
            // Once any repetition errors, the name stays failed, so figureOf gives nothing and the
            // budget counts as missed.
            figures.failed = figures.failed || run.error_occurred;
            const double perSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
            // Adjusted times are in the run's unit: with kMillisecond the multiplier is 1e3, so 12
            // becomes 12 / 1e3 * 1e3 = 12 ms.
            figures.values["real_ms"].push_back(run.GetAdjustedRealTime() / perSecond * 1e3);
            figures.values["cpu_ms"].push_back(run.GetAdjustedCPUTime() / perSecond * 1e3);
            for (const auto& [name, counter] : run.counters)
                figures.values[name].push_back(counter.value);
        }
    }

    struct Figures {
        bool failed = false;
        std::map<std::string, std::vector<double>> values;
    };
    std::map<std::string, Figures> runs;
};

// Takes a copy because it sorts; callers pass a non-empty vector. Example: {3, 1, 2, 4} sorts to 1
// 2 3 4, middle is 2, the size is even, so the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The figure of a run; none when the run did not happen or has no such figure.
std::optional<double> figureOf(const KeepingReporter& reporter, const std::string& run,
                               const std::string& figure) {
    const auto found = reporter.runs.find(run);
    if (found == reporter.runs.end() || found->second.failed)
        return std::nullopt;
    const auto values = found->second.values.find(figure);
    if (values == found->second.values.end() || values->second.empty())
        return std::nullopt;
    return median(values->second);
}

} // namespace

bool add(Budget budget) {
    budgets().push_back(std::move(budget));
    return true;
}

int runAndCheck(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    int missed = 0;
    for (const Budget& budget : budgets()) {
        // A run that errored is still in runs, so it is reported as MISSED, not as not run.
        const bool ran = reporter.runs.contains(budget.run) &&
                         (budget.baseline.empty() || reporter.runs.contains(budget.baseline));
        if (!ran) {
            std::printf("budget not run: %s (%s)\n", budget.run.c_str(), budget.what.c_str());
            continue;
        }
        const std::optional<double> value = figureOf(reporter, budget.run, budget.figure);
        std::optional<double> measured = value;
        std::string shown;
        if (!budget.baseline.empty()) {
            const std::optional<double> base = figureOf(reporter, budget.baseline, budget.figure);
            // A missing or zero baseline figure leaves measured empty, printed as "no figure" and
            // counted as missed. Example: 12 ms over 0.1 ms gives 120, within a limit of 150.
            if (value && base && *base > 0) {
                measured = *value / *base;
                shown = std::to_string(*value) + " / " + std::to_string(*base) + " (" +
                        budget.baseline + ") = ";
            } else {
                measured.reset();
            }
        }
        const bool met = measured && *measured <= budget.limit;
        missed += !met;
        std::printf("budget %s: %s %s %s%s, at most %g%s (%s)\n", met ? "met" : "MISSED",
                    budget.run.c_str(), budget.figure.c_str(), shown.c_str(),
                    measured ? std::to_string(*measured).c_str() : "no figure", budget.limit,
                    budget.baseline.empty() ? "" : "x", budget.what.c_str());
    }
    return missed == 0 ? 0 : 1;
}

} // namespace benchbudget
