// Who is let in at the connection limits, and which idle connection makes room; and the
// loader's queue, whose dropped jobs must be gone when Stop returns.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/transport/connection_table.h"
#include "server/transport/load_queue.h"

namespace {

using serve::ConnectionTable;

// A step of a scenario: a connection (id) from a client is admitted, goes idle, gets a
// request or is removed; an admission expects its outcome and whom it evicts (0: none).
struct Step {
    enum Kind { Admit, Idle, Busy, Remove } kind;
    // Ids start at 1 in the scenarios, because Play turns an absent eviction into 0 and a
    // connection 0 could not be told from none.
    uint64_t id;
    const char* client = "";
    bool expected = true; // Admit: admitted; Busy: still open
    // A refused admission leaves this at 0, so it also checks that no connection was closed for a
    // newcomer that was turned away.
    uint64_t evicted = 0;
};

struct Scenario {
    const char* name;
    // Past the first scenario, the limit not being tested is set well out of reach (8 a client, or
    // 100 in all), so a refusal can be traced to one cause.
    size_t maxConnections;
    size_t maxPerClient;
    std::vector<Step> steps;
    // An evicted connection stops counting at once: a full table of 3 that evicts one for a
    // newcomer is still at 3.
    size_t open; // at the end
};

// Runs one scenario on a table of its own. The checks do not stop the run, so after a mismatch the
// later steps may fail as a consequence; the first failing step in the trace is the one to look
// at.
void Play(const Scenario& scenario) {
    SCOPED_TRACE(scenario.name);
    ConnectionTable table(scenario.maxConnections, scenario.maxPerClient);
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.kind) {
        case Step::Admit: {
            const ConnectionTable::Admission admission = table.Admit(step.id, step.client);
            EXPECT_EQ(admission.admitted, step.expected);
            EXPECT_EQ(admission.evicted.value_or(0), step.evicted);
            break;
        }
        case Step::Idle:
            table.SetIdle(step.id);
            break;
        case Step::Busy:
            // False means the connection was evicted before its request arrived, so the caller
            // must close it instead of answering.
            EXPECT_EQ(table.SetBusy(step.id), step.expected);
            break;
        case Step::Remove:
            table.Remove(step.id);
            break;
        }
    }
    EXPECT_EQ(table.Open(), scenario.open);
}

TEST(ConnectionTable, IdleConnectionsMakeRoomOldestFirst) {
    using S = Step;
    // A connection counts as busy from its admission until an Idle step, and the line is ordered
    // by when each went idle, not by id. In the third scenario 2 goes idle before 1, so 4 evicts 2
    // and 5 evicts 1; then 3, 4 and 5 are all busy and 6 is refused. Under a client's limit only
    // that client's idle connections are candidates: b's connection 1 has been idle longest, yet
    // a's fourth evicts 3.
    const Scenario scenarios[] = {
        {"under the limits", 3, 3, {{S::Admit, 1, "a"}, {S::Admit, 2, "b"}}, 2},
        {"full of busy connections: refused",
         2,
         8,
         {{S::Admit, 1, "a"}, {S::Admit, 2, "b"}, {S::Admit, 3, "c", false}},
         2},
        {"full: the oldest idle is closed for the newcomer",
         3,
         8,
         {{S::Admit, 1, "a"},
          {S::Admit, 2, "b"},
          {S::Admit, 3, "c"},
          {S::Idle, 2},
          {S::Idle, 1},
          {S::Admit, 4, "d", true, 2},
          {S::Admit, 5, "d", true, 1},
          {S::Admit, 6, "d", false}},
         3},
        {"an evicted connection whose request came in closes unanswered",
         1,
         8,
         {{S::Admit, 1, "a"}, {S::Idle, 1}, {S::Admit, 2, "b", true, 1}, {S::Busy, 1, "", false}},
         1},
        {"a connection busy again is not idle any more",
         2,
         8,
         {{S::Admit, 1, "a"},
          {S::Admit, 2, "b"},
          {S::Idle, 1},
          {S::Busy, 1},
          {S::Idle, 2},
          {S::Admit, 3, "c", true, 2}},
         2},
        {"idle again goes to the back of the line",
         2,
         8,
         {{S::Admit, 1, "a"},
          {S::Admit, 2, "b"},
          {S::Idle, 1},
          {S::Idle, 2},
          {S::Busy, 1},
          {S::Idle, 1},
          {S::Admit, 3, "c", true, 2}},
         2},
        {"a removed connection frees its place, idle or not",
         2,
         8,
         {{S::Admit, 1, "a"},
          {S::Admit, 2, "b"},
          {S::Idle, 2},
          {S::Remove, 2},
          {S::Remove, 1},
          {S::Admit, 3, "c"},
          {S::Admit, 4, "c"},
          {S::Admit, 5, "c", false}},
         2},
        {"one client's limit: busy ones refuse its next",
         100,
         2,
         {{S::Admit, 1, "a"}, {S::Admit, 2, "a"}, {S::Admit, 3, "a", false}, {S::Admit, 4, "b"}},
         3},
        {"one client's limit: its own idle one makes room, not another's",
         100,
         2,
         {{S::Admit, 1, "b"},
          {S::Idle, 1},
          {S::Admit, 2, "a"},
          {S::Admit, 3, "a"},
          {S::Idle, 3},
          {S::Admit, 4, "a", true, 3},
          {S::Admit, 5, "a", false}},
         3},
        {"a client's places come back when its connections go",
         100,
         1,
         {{S::Admit, 1, "a"},
          {S::Admit, 2, "a", false},
          {S::Remove, 1},
          {S::Admit, 3, "a"},
          {S::Idle, 3},
          {S::Admit, 4, "a", true, 3},
          {S::Remove, 3},
          {S::Remove, 4},
          {S::Admit, 5, "a"}},
         1},
        {"the evicted one's removal later changes nothing",
         1,
         8,
         {{S::Admit, 1, "a"},
          {S::Idle, 1},
          {S::Admit, 2, "a", true, 1},
          {S::Remove, 1},
          {S::Admit, 3, "b", false}},
         1},
    };
    for (const Scenario& scenario : scenarios) {
        Play(scenario);
    }
}

TEST(ConnectionTable, OneClientCannotTakeTheServer) {
    // One address opening connections as fast as it can, then another client.
    ConnectionTable table(1000, 64);
    uint64_t id = 0;
    size_t admitted = 0;
    for (int i = 0; i < 1000; ++i) {
        // None of these connections goes idle, so nothing can be evicted and the 65th attempt
        // onwards is refused. The id advances on refusals too, so no id is used twice.
        admitted += table.Admit(++id, "203.0.113.9").admitted ? 1 : 0;
    }
    EXPECT_EQ(admitted, 64u);
    EXPECT_EQ(table.OpenFrom("203.0.113.9"), 64u);
    // The flood took 64 of the 1000 places, so another client still gets in, making 65.
    EXPECT_TRUE(table.Admit(++id, "198.51.100.1").admitted);
    EXPECT_EQ(table.Open(), 65u);
}

TEST(LoadQueue, StopDropsWhatHasNotStartedAndWaitsForWhatHas) {
    serve::LoadQueue queue;
    // The jobs capture these locals by reference, and the locals are destroyed before the queue,
    // which was declared first. Stop must therefore have returned, which the join below ensures,
    // before the test ends.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    // Holds the queue's worker until released. The second job can stay unstarted only because the
    // queue does not run it beside this one.
    queue.Post([&] {
        started.set_value();
        released.wait();
        ++ran;
    });
    // A job holding what a connection would: it must be destroyed unrun by Stop.
    auto held = std::make_shared<int>(0);
    // Taken before the move below, which leaves the job as the sole owner; the watch expires
    // exactly when the job is destroyed.
    std::weak_ptr<int> watch = held;
    queue.Post([&ran, held = std::move(held)] { ++ran; });
    // Without this wait Stop might find the first job still queued and drop it too, leaving ran at
    // 0.
    started.get_future().wait();

    std::atomic<bool> stopped{false};
    // Stop blocks until the running job ends, and that job waits for this thread to release it, so
    // calling Stop here would deadlock.
    std::thread stopper([&] {
        queue.Stop();
        stopped = true;
    });
    // The dropped job goes at once; Stop still waits for the running one.
    while (!watch.expired()) {
        // There is no time limit: if Stop dropped the queued job only after the running one ended,
        // this loop would hang rather than fail, since the release comes after it.
        std::this_thread::yield();
    }
    // Must be checked before the release; afterwards Stop may return at any moment.
    EXPECT_FALSE(stopped);
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran, 1);

    // Posted after the stop: never run, destroyed at once.
    auto late = std::make_shared<int>(0);
    std::weak_ptr<int> lateWatch = late;
    queue.Post([&ran, late = std::move(late)] { ++ran; });
    // Checked without waiting, so Post itself has to destroy the job before it returns.
    EXPECT_TRUE(lateWatch.expired());
    EXPECT_EQ(ran, 1);
}

} // namespace
