// The probe on a program's synchronisation objects (mutexes, conditions,
// semaphores, barriers, read-write locks, once controls): what it records
// of each, free and under the scheduler, and how the scheduler models
// them. Each case runs one mode of the sync-objects fixture.

#include "harness/probe_client.h"
#include "harness/recording.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <string>
#include <vector>

namespace
{

using recording::Event;
using Events = std::vector<Event>;

struct Recorded {
    runner::Outcome outcome;
    Events events;
};

std::string fixture()
{
    return std::string(FIXTURES) + "/sync-objects";
}

// One run of a mode with the probe recording; scheduled, under the
// scheduler, following schedule.
Recorded run_mode(const std::string &mode, bool scheduled, const std::string &schedule = "",
                  runner::Capture capture = runner::Capture::Pipe)
{
    probe::Scratch record(".record");
    runner::Options options;
    options.args = {mode};
    options.capture = capture;
    options.timeout = std::chrono::milliseconds(20000);
    probe::Settings settings;
    settings.record = record.path();
    probe::apply(options, settings);
    if (scheduled) {
        options.env["PROBE_SCHEDULER"] = "timed";
        options.env["PROBE_SCHEDULE"] = schedule;
    }
    Recorded r;
    r.outcome = runner::run(fixture(), options);
    r.events = recording::read(record.path());
    return r;
}

std::string show(const Events &events)
{
    std::string text;
    for (const auto &e : events) {
        text += "\n    " + std::to_string(e.ns) + " " + e.thread + " " + e.event + " " + e.subject;
        for (const auto &[key, value] : e.fields)
            text += " " + key + "=" + value;
    }
    return text;
}

// The first event of thread with this event and subject, or null.
const Event *find(const Events &events, const std::string &thread, const std::string &event,
                  const std::string &subject)
{
    for (const auto &e : events)
        if (e.thread == thread && e.event == event && e.subject == subject)
            return &e;
    return nullptr;
}

// The names that the record gives the objects of the calls named call.
std::vector<std::string> objects_of(const Events &events, const std::string &call)
{
    std::vector<std::string> names;
    for (const auto &e : events)
        if (e.event == "enter" && e.subject == call)
            names.push_back(e.field("object"));
    return names;
}

// A blocking call's return, by the thread that waited, names the thread
// whose release let it go on.
struct Woken {
    const char *name;
    const char *mode;
    const char *schedule;
    const char *out;
    const char *waiter;
    const char *call;
    const char *object;
    const char *waker;
};

const Woken woken_cases[] = {
    {"mutex_WorkerWaitsForMainsUnlock", "mutex", "w1", "main unlocks\nworker has the mutex\n", "w1",
     "pthread_mutex_lock", "m1", "main"},
    {"cond_MainWokenByTheWorkersSignal", "cond", "", "ready\n", "main", "pthread_cond_wait", "c1", "w1"},
    {"semaphore_MainWokenByTheWorkersPost", "semaphore", "", "posting\ntaken\n", "main", "sem_wait", "s1",
     "w1"},
    {"rwlock_WriterWaitsForTheReader", "rwlock", "w1", "read\nwritten\n", "w1", "pthread_rwlock_wrlock",
     "rw1", "main"},
    {"once_SecondCallerWaitsForTheRoutine", "once", "", "set up once\n", "w2", "pthread_once", "o1", "w1"},
};

class WokenBy : public testing::TestWithParam<Woken>
{
};

TEST_P(WokenBy, TheWaitersReturnNamesItsWaker)
{
    const Woken &c = GetParam();
    const Recorded r = run_mode(c.mode, true, c.schedule);
    ASSERT_TRUE(r.outcome.exited && r.outcome.code == 0) << r.outcome.status() << r.outcome.err;
    EXPECT_EQ(r.outcome.out, c.out);
    const Event *back = find(r.events, c.waiter, "return", c.call);
    ASSERT_NE(back, nullptr) << c.waiter << " never returned from " << c.call << show(r.events);
    EXPECT_EQ(back->field("woken-by"), c.waker) << show(r.events);
    const Event *in = find(r.events, c.waiter, "enter", c.call);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->field("object"), c.object) << show(r.events);
}

INSTANTIATE_TEST_SUITE_P(Objects, WokenBy, testing::ValuesIn(woken_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Sync, cond_WaitNamesItsMutexAndEveryCallItsCondition)
{
    const Recorded r = run_mode("cond", true);
    const Event *in = find(r.events, "main", "enter", "pthread_cond_wait");
    ASSERT_NE(in, nullptr) << show(r.events);
    EXPECT_EQ(in->field("mutex"), "m1");
    for (const auto &name : objects_of(r.events, "pthread_cond_signal"))
        EXPECT_EQ(name, "c1");
}

// Two waiters and two signals: the first signal's waiter is a choice, the
// longest waiting by default, and a schedule picks the other.
TEST(Sync, signal_WhichWaiterASignalWakesIsAChoiceThatAScheduleMakes)
{
    const Recorded first = run_mode("signal", true);
    ASSERT_EQ(first.outcome.out, "w1 woke\nw2 woke\n") << show(first.events);
    std::string prefix;
    bool found = false;
    for (const auto &e : first.events) {
        if (e.event != "choose")
            continue;
        if (e.field("kind") == "signal") {
            EXPECT_EQ(e.field("among"), "w1,w2") << show(first.events);
            found = true;
            break;
        }
        prefix += e.subject + " ";
    }
    ASSERT_TRUE(found) << "no signal choice recorded" << show(first.events);
    const Recorded other = run_mode("signal", true, prefix + ">w2");
    EXPECT_EQ(other.outcome.out, "w2 woke\nw1 woke\n") << show(other.events);
}

TEST(Sync, barrier_OneThreadCompletesTheRoundAndWakesTheOthers)
{
    const Recorded r = run_mode("barrier", true);
    ASSERT_TRUE(r.outcome.exited && r.outcome.code == 0) << r.outcome.err;
    EXPECT_EQ(std::count(r.outcome.out.begin(), r.outcome.out.end(), '\n'), 1) << r.outcome.out;
    std::string completer;
    int woken = 0;
    for (const auto &e : r.events) {
        if (e.event != "return" || e.subject != "pthread_barrier_wait")
            continue;
        if (e.field("rc") == std::to_string(PTHREAD_BARRIER_SERIAL_THREAD))
            completer = e.thread;
        else
            woken += e.field("woken-by").empty() ? 0 : 1;
    }
    ASSERT_FALSE(completer.empty()) << show(r.events);
    EXPECT_EQ(woken, 2) << show(r.events);
    for (const auto &e : r.events) {
        if (e.event == "return" && e.subject == "pthread_barrier_wait" && e.thread != completer) {
            EXPECT_EQ(e.field("woken-by"), completer) << show(r.events);
        }
    }
}

// A timed lock on a mutex held through a 20 ms sleep times out at its
// deadline, 10 ms on, in virtual time.
TEST(Sync, timedlock_TimesOutAtItsDeadlineInVirtualTime)
{
    const Recorded r = run_mode("timedlock", true);
    EXPECT_EQ(r.outcome.out, "timedlock: timed out\n");
    const Event *back = find(r.events, "w1", "return", "pthread_mutex_timedlock");
    ASSERT_NE(back, nullptr) << show(r.events);
    EXPECT_EQ(back->field("rc"), std::to_string(ETIMEDOUT));
    EXPECT_EQ(back->ns, 10000000) << show(r.events);
    const Event *slept = find(r.events, "main", "return", "usleep");
    ASSERT_NE(slept, nullptr);
    EXPECT_EQ(slept->ns, 20000000);
}

// The kinds of mutex behave as glibc's do, free and scheduled alike; a
// robust one is refused by the scheduler, which cannot model it.
TEST(Sync, kinds_ErrorCheckingAndRecursiveMutexesAsGlibcHasThem)
{
    for (bool scheduled : {false, true}) {
        const Recorded r = run_mode("kinds", scheduled);
        EXPECT_EQ(r.outcome.out, "error-checking, again: EDEADLK\nrecursive, again: 0\n") << scheduled;
        EXPECT_TRUE(r.outcome.exited && r.outcome.code == 0) << r.outcome.status();
    }
}

TEST(Sync, robust_RefusedByTheSchedulerWithAMessageAndRunFree)
{
    const Recorded refused = run_mode("robust", true);
    EXPECT_TRUE(refused.outcome.exited && refused.outcome.code == 125) << refused.outcome.status();
    EXPECT_NE(refused.outcome.err.find("probe: robust"), std::string::npos) << refused.outcome.err;
    EXPECT_EQ(refused.outcome.out, "");
    const Recorded unscheduled = run_mode("robust", false);
    EXPECT_EQ(unscheduled.outcome.out, "robust locked\n");
}

TEST(Sync, renamed_AnAddressUsedAgainAfterADestroyIsANewObject)
{
    const Recorded r = run_mode("renamed", false);
    EXPECT_EQ(objects_of(r.events, "pthread_mutex_lock"), (std::vector<std::string>{"m1", "m2"}))
        << show(r.events);
}

// Free runs record the same calls, with the objects' names, and end as the
// scheduled ones do.
TEST(Sync, FreeRunsRecordEveryCallWithItsObject)
{
    const std::pair<const char *, const char *> modes[] = {
        {"mutex", "pthread_mutex_lock"},     {"cond", "pthread_cond_wait"},       {"semaphore", "sem_wait"},
        {"barrier", "pthread_barrier_wait"}, {"rwlock", "pthread_rwlock_rdlock"}, {"once", "pthread_once"}};
    for (const auto &[mode, call] : modes) {
        const Recorded r = run_mode(mode, false);
        EXPECT_TRUE(r.outcome.exited && r.outcome.code == 0) << mode << ": " << r.outcome.status();
        const auto names = objects_of(r.events, call);
        ASSERT_FALSE(names.empty()) << mode << show(r.events);
        EXPECT_NE(names.front(), "?") << mode;
        EXPECT_NE(find(r.events, "main", "begin", "process"), nullptr);
    }
}

// The same schedule gives the same bytes and the same events each time,
// through each capture, leaving aside the kernel's ids of the process and
// of its threads and the address of the scheduler's turn.
TEST(Sync, AScheduleGivesTheSameRunEveryTime)
{
    for (runner::Capture capture : runner::all_captures) {
        const Recorded reference = run_mode("signal", true, "", capture);
        for (int i = 0; i < probe::scaled_runs(20); i++) {
            const Recorded again = run_mode("signal", true, "", capture);
            ASSERT_EQ(again.outcome.out, reference.outcome.out) << runner::to_string(capture);
            ASSERT_EQ(again.events.size(), reference.events.size()) << show(again.events);
            for (size_t k = 0; k < again.events.size(); k++) {
                Event a = again.events[k];
                Event b = reference.events[k];
                for (const char *per_process : {"pid", "tid", "turn"}) {
                    a.fields.erase(per_process);
                    b.fields.erase(per_process);
                }
                EXPECT_TRUE(a.ns == b.ns && a.thread == b.thread && a.event == b.event &&
                            a.subject == b.subject && a.fields == b.fields && a.text == b.text)
                    << "event " << k << " differs" << show(again.events);
            }
        }
    }
}

} // namespace
