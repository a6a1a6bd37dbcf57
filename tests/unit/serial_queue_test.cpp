#include "core/serial_queue.h"
#include "support/run_task.h"

#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>
#include <stdexcept>

using namespace std::chrono_literals;
using testsupport::runTask;

namespace {

struct Journal {
    std::vector<std::string> entries;
    int running = 0;
    int mostAtOnce = 0;
};

// A job that records its start and end around a real wait; fails when asked to.
QCoro::Task<int> job(Journal* journal, std::string name, int waitMs, bool fail) {
    journal->entries.push_back(name + "+");
    journal->mostAtOnce = std::max(journal->mostAtOnce, ++journal->running);
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(std::chrono::milliseconds(waitMs));
    co_await timer;
    --journal->running;
    journal->entries.push_back(name + "-");
    if (fail)
        throw std::runtime_error(name);
    co_return waitMs;
}

QCoro::Task<> collect(QCoro::Task<int> a, QCoro::Task<int> b, QCoro::Task<int> c,
                      std::vector<std::string>* outcomes) {
    for (QCoro::Task<int>* task : {&a, &b, &c}) {
        try {
            outcomes->push_back(std::to_string(co_await *task));
        } catch (const std::runtime_error& error) {
            outcomes->push_back(std::string("error ") + error.what());
        }
    }
}

TEST(SerialQueue, RunsJobsOneAfterAnotherAndHandsBackEachResultOrError) {
    SerialQueue queue;
    Journal journal;
    // The first job is the slowest: without the queue the others would overtake it.
    auto a = queue.run([&] { return job(&journal, "a", 60, false); });
    auto b = queue.run([&] { return job(&journal, "b", 10, true); });
    auto c = queue.run([&] { return job(&journal, "c", 5, false); });
    EXPECT_TRUE(queue.busy());
    EXPECT_EQ(queue.waiting(), 2);
    std::vector<std::string> outcomes;
    runTask(collect(std::move(a), std::move(b), std::move(c), &outcomes));

    EXPECT_THAT(journal.entries, ::testing::ElementsAre("a+", "a-", "b+", "b-", "c+", "c-"));
    EXPECT_EQ(journal.mostAtOnce, 1);
    EXPECT_THAT(outcomes, ::testing::ElementsAre("60", "error b", "5"))
        << "a failed job neither stops the next one nor leaks its error to it";
    EXPECT_FALSE(queue.busy());
}

TEST(SerialQueue, AnIdleQueueStartsAJobAtOnce) {
    SerialQueue queue;
    Journal journal;
    auto task = queue.run([&] { return job(&journal, "now", 1, false); });
    EXPECT_THAT(journal.entries, ::testing::ElementsAre("now+"));
    EXPECT_EQ(runTask(std::move(task)), 1);
}

} // namespace
