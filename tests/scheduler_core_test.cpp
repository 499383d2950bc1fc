// The probe's scheduler core driven in-process, without the probe: the
// choices it makes, the threads it lets go, and its virtual clock; and the
// one reader of the schedule's text, as the probe and the harness use it.

#include "harness/probe/core.h"
#include "harness/probe/schedule_text.h"
#include "harness/probe/scheduler.h"
#include "harness/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using sched::Op;

// What the core reported, and how it stopped the process.
struct Reported {
    // One call of on_choice, kept whole. The order in among matters: the cases compare it with an
    // ordered list, since the default rule takes the first alternative.
    struct Choice {
        int from, chosen, at;
        std::vector<int> among;
        bool signal;
    };
    std::vector<Choice> choices;
    std::vector<int> deadlocks;
    std::vector<std::pair<int, int>> waits; // thread, holder
    int mismatches = 0;
};
// Shared by the callbacks and the cases, because the core is handed plain functions that carry no
// state of their own. start() empties it, so a case reads only what its own core reported.
Reported reported;

// Thrown by stop() to carry the exit status out of the core to the case that expects the end.
struct Stopped {
    int status;
};

// The alternatives arrive as a pointer and a count, so they are copied into a vector that outlives
// the call. Of the kind, only whether it was a signal's choice is kept.
void on_choice(int from, sched::Choice kind, int chosen, int at, const int *among, int count,
               bool /*spurious*/)
{
    reported.choices.push_back(
        {from, chosen, at, std::vector<int>(among, among + count), kind == sched::Choice::Signal});
}

void on_deadlock(int from)
{
    reported.deadlocks.push_back(from);
}

// In a deadlock the core reports each waiting thread with the thread it waits for; the pairs are
// kept in the order reported.
void on_waiting(int thread, const char * /*call*/, Op /*op*/, int /*target*/, int holder)
{
    reported.waits.emplace_back(thread, holder);
}

void on_mismatch(int /*from*/, sched::Choice /*kind*/, int /*at*/, int /*wanted*/, const int * /*among*/,
                 int /*count*/)
{
    reported.mismatches++;
}

// Stands in for ending the process. It must not return, or the core would go on past a deadlock or
// a refusal; the exception unwinds through the core's call back into the case. The core it leaves
// half-way is replaced by the next start().
void stop(int status)
{
    throw Stopped{status};
}

// A fresh core for each case. The objects of the models keep their state
// for the process: each case uses objects of its own.
class SchedulerCore : public ::testing::Test
{
  protected:
    // Must come first in a case: it replaces the core, clears the report, and then begins with the
    // settings and the callbacks. Thread 0, main, exists from then on, while other threads have to
    // be announced with sched::created.
    static void start(const sched::Settings &settings = sched::Settings())
    {
        sched::core::core = sched::core::Core();
        reported = Reported();
        sched::core::begin(settings, {on_choice, on_deadlock, on_waiting, on_mismatch}, stop);
    }

    // Asks which threads could go if thread from were at its point, in the order a choice would
    // offer them. Asking reports no choice, so a case may look between two steps.
    static std::vector<int> enabled(int from)
    {
        int among[sched::max_threads];
        const int n = sched::core::alternatives(from, among);
        return std::vector<int>(among, among + n);
    }

    // Thread self goes through a point at which it may always go on, and
    // the thread chosen to go next.
    static int go(int self) { return sched::core::arrive(self, Op::Go, "test", 0, sched::never); }
};

TEST_F(SchedulerCore, FirstRuleKeepsTheCurrentThreadWhileItCanGoAndCountsTheChoice)
{
    start();
    sched::created(1, false);
    EXPECT_EQ(go(0), 0);
    ASSERT_EQ(reported.choices.size(), 1u);
    // The arriving thread stands first, which is why the first rule keeps it.
    EXPECT_EQ(reported.choices[0].among, (std::vector<int>{0, 1}));
    EXPECT_EQ(reported.choices[0].at, 0);
    EXPECT_FALSE(reported.choices[0].signal);
}

TEST_F(SchedulerCore, AThreadWithNoAlternativeGoesOnWithoutAChoice)
{
    start();
    EXPECT_EQ(go(0), 0);
    EXPECT_TRUE(reported.choices.empty());
}

// Shows the protocol that the cases follow: arrive or leave returns the thread to go next, and
// resume is then called for that thread before it does anything more.
TEST_F(SchedulerCore, AJoinOfALiveThreadHandsTheTurnToAThreadThatCanGo)
{
    start();
    sched::created(1, false);
    EXPECT_EQ(sched::core::arrive(0, Op::Join, "pthread_join", 1, sched::never), 1);
    EXPECT_TRUE(reported.choices.empty()) << "only w1 could go";
    sched::core::resume(1);
    EXPECT_EQ(sched::core::leave(1), 0) << "w1's end lets the join go on";
    sched::core::resume(0);
    EXPECT_EQ(sched::waker(0), 1) << "the joined thread's end woke the join";
}

TEST_F(SchedulerCore, TheGivenScheduleDecidesAChoice)
{
    sched::Settings settings;
    // An entry is a thread number, not a position among the alternatives. Without it the first
    // rule would pick main here.
    settings.schedule[0] = 1;
    settings.schedule_length = 1;
    start(settings);
    sched::created(1, false);
    EXPECT_EQ(go(0), 1);
    ASSERT_EQ(reported.choices.size(), 1u);
    EXPECT_EQ(reported.choices[0].chosen, 1);
}

TEST_F(SchedulerCore, AScheduleNamingAThreadThatCannotGoStopsTheRunAsARefusal)
{
    sched::Settings settings;
    // Thread 2 was never created, so the alternatives are 0 and 1 and the entry matches neither.
    settings.schedule[0] = 2;
    settings.schedule_length = 1;
    start(settings);
    sched::created(1, false);
    try {
        // Expected to throw from stop(), so the line after it is reached only if the core accepted
        // the entry.
        go(0);
        FAIL() << "the core went on";
    } catch (const Stopped &stopped) {
        EXPECT_EQ(stopped.status, wire::refusal_status);
    }
    EXPECT_EQ(reported.mismatches, 1);
}

TEST_F(SchedulerCore, AHeldMutexKeepsItsWaiterOutOfTheEnabledSetUntilItsUnlock)
{
    constexpr int mutex = 10;
    start();
    // The core learns of the lock before w1 arrives; otherwise w1 would find the mutex free and
    // could go.
    sched::mutex_locked(0, mutex);
    sched::created(1, false);
    EXPECT_EQ(sched::core::arrive(1, Op::Mutex, "pthread_mutex_lock", mutex, sched::never), 0);
    // Main alone is left, because w1 is still parked at its lock. The unlock below brings it back
    // without another arrival of w1.
    EXPECT_EQ(enabled(0), (std::vector<int>{0}));
    sched::mutex_unlocked(0, mutex);
    EXPECT_EQ(enabled(0), (std::vector<int>{0, 1}));
}

TEST_F(SchedulerCore, ARecursiveMutexLetsItsHolderLockItAgain)
{
    constexpr int mutex = 11;
    start();
    // The kind is set before the first lock. It is what lets main, already the holder, count as
    // able to go at its second lock.
    sched::mutex_kind(mutex, sched::MutexKind::Recursive);
    sched::mutex_locked(0, mutex);
    sched::created(1, false);
    EXPECT_EQ(sched::core::arrive(0, Op::Mutex, "pthread_mutex_lock", mutex, sched::never), 0);
    EXPECT_EQ(reported.choices.size(), 1u) << "both main and w1 could go";
}

// The last argument of arrive is a due time on the virtual clock. Main is due at 1000 and w1 at
// 300: while w1 can go the clock stays at 0, then it moves to the smaller, 300, and after w1's end
// to 1000.
TEST_F(SchedulerCore, TheClockMovesToTheEarliestSleepOnlyWhenNoThreadCanGo)
{
    start();
    sched::created(1, false);
    EXPECT_EQ(sched::core::arrive(0, Op::Sleep, "nanosleep", 0, 1000), 1) << "w1 can go: main sleeps";
    EXPECT_EQ(sched::now(), 0);
    sched::core::resume(1);
    EXPECT_EQ(sched::core::arrive(1, Op::Sleep, "nanosleep", 0, 300), 1) << "w1's sleep is due first";
    sched::core::resume(1);
    EXPECT_EQ(sched::now(), 300);
    EXPECT_EQ(sched::core::leave(1), 0);
    sched::core::resume(0);
    EXPECT_EQ(sched::now(), 1000);
}

TEST_F(SchedulerCore, TheVirtualClocksReadFixedOriginsPlusTheVirtualTime)
{
    start();
    EXPECT_EQ(sched::clock_reading(CLOCK_MONOTONIC), 1000LL * 1000000000LL);
    // due_at is the way back from a clock's reading to virtual time: the origin is taken off
    // again, so a reading 5 ns past the present at time 0 is due at 5.
    EXPECT_EQ(sched::due_at(CLOCK_REALTIME, sched::clock_reading(CLOCK_REALTIME) + 5), 5);
}

TEST_F(SchedulerCore, FreeTimingLetsASleeperWakeAtOnceButNeverEarly)
{
    sched::Settings settings;
    settings.timing = sched::Timing::Free;
    start(settings);
    sched::created(1, false);
    // Unlike the case above, main's sleep is an alternative although w1 could go, so there is a
    // choice and the first rule keeps main.
    EXPECT_EQ(sched::core::arrive(0, Op::Sleep, "nanosleep", 0, 1000), 0) << "the first alternative";
    EXPECT_EQ(reported.choices.size(), 1u);
    sched::core::resume(0);
    // Choosing the sleeper moves the clock forward to its due time, so the program cannot see a
    // sleep that was too short.
    EXPECT_EQ(sched::now(), 1000) << "it wakes at its due time, not before";
}

TEST_F(SchedulerCore, ThreadsJoiningEachOtherAreADeadlockThatNamesWhatEachWaitsFor)
{
    start();
    sched::created(1, false);
    EXPECT_EQ(sched::core::arrive(0, Op::Join, "pthread_join", 1, sched::never), 1);
    sched::core::resume(1);
    try {
        // Main already waits for w1, and w1 now waits for main. With no sleep to move the clock
        // to, nobody can go, and the core stops instead of returning.
        sched::core::arrive(1, Op::Join, "pthread_join", 0, sched::never);
        FAIL() << "the core went on";
    } catch (const Stopped &stopped) {
        EXPECT_EQ(stopped.status, sched::deadlock_status);
    }
    // The deadlock is reported once, from the thread whose arrival completed it.
    EXPECT_EQ(reported.deadlocks, (std::vector<int>{1}));
    EXPECT_EQ(reported.waits, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
}

TEST_F(SchedulerCore, ASignalWithTwoWaitersIsAChoiceOfWaiterLongestWaitingFirst)
{
    constexpr int cond = 20;
    start();
    sched::created(1, false);
    sched::created(2, false);
    sched::cond_waiting(1, cond);
    // The waiters never pass through arrive in this case, so the point at which each is parked is
    // written into its slot by hand.
    sched::core::core.slots[1].op = Op::CondWait;
    sched::core::core.slots[1].target = cond;
    sched::cond_waiting(2, cond);
    sched::core::core.slots[2].op = Op::CondWait;
    sched::core::core.slots[2].target = cond;
    sched::cond_signal(0, cond, false);
    ASSERT_EQ(reported.choices.size(), 1u);
    EXPECT_TRUE(reported.choices[0].signal);
    EXPECT_EQ(reported.choices[0].among, (std::vector<int>{1, 2}));
    // The first rule took w1, the longest waiting; w2 keeps waiting, as one signal wakes one
    // waiter.
    EXPECT_TRUE(sched::cond_signalled(1));
    EXPECT_FALSE(sched::cond_signalled(2));
}

// A futex waiter goes on only once a wake of its word has woken it; a
// wake that shares no bit with its bitset passes it by, and a wake of all
// wakes every waiter without a choice.
TEST_F(SchedulerCore, AFutexWaiterGoesOnOnlyOnceAWakeThatMeetsItsBitsetWakesIt)
{
    constexpr int futex = 30;
    start();
    sched::created(1, false);
    sched::created(2, false);
    for (int t : {1, 2}) {
        // The two bitsets share no bit, so a wake can be aimed at either thread: 0x1 is w1's and
        // 0x2 is w2's.
        sched::futex_waiting(t, futex, t == 1 ? 0x1 : 0x2);
        sched::core::core.slots[t].op = Op::Futex;
        sched::core::core.slots[t].target = futex;
    }
    EXPECT_EQ(enabled(0), (std::vector<int>{0}));
    // At most one waiter may be woken. 0x2 & 0x1 is 0, so w1 is passed over although it has waited
    // longer; the result is the number woken.
    EXPECT_EQ(sched::futex_wake(0, futex, 1, 0x2), 1);
    EXPECT_TRUE(reported.choices.empty()) << "only w2 shares the wake's bit";
    EXPECT_EQ(enabled(0), (std::vector<int>{0, 2}));
    EXPECT_EQ(sched::futex_wake(0, futex, 5, 0x4), 0) << "nobody waits for bit 2";
    // The largest int as the count and all bits set reach whoever is left. That is w1 alone, since
    // w2 was woken before, hence 1 and not 2.
    EXPECT_EQ(sched::futex_wake(0, futex, 2147483647, ~0u), 1);
    EXPECT_EQ(enabled(0), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(reported.choices.empty());
}

TEST_F(SchedulerCore, AFutexWakeOfOneOfTwoWaitersIsAChoiceLongestWaitingFirst)
{
    constexpr int futex = 31;
    start();
    sched::created(1, false);
    sched::created(2, false);
    for (int t : {1, 2}) {
        sched::futex_waiting(t, futex, ~0u);
        sched::core::core.slots[t].op = Op::Futex;
        sched::core::core.slots[t].target = futex;
    }
    // Both waiters match but only one may be woken, so which one is a choice, reported as a
    // signal's is.
    EXPECT_EQ(sched::futex_wake(0, futex, 1, ~0u), 1);
    ASSERT_EQ(reported.choices.size(), 1u);
    EXPECT_TRUE(reported.choices[0].signal);
    EXPECT_EQ(reported.choices[0].among, (std::vector<int>{1, 2}));
    EXPECT_TRUE(sched::futex_woken(1));
    EXPECT_FALSE(sched::futex_woken(2));
}

TEST_F(SchedulerCore, AThreadThatYieldsComesAfterEveryOtherThreadThatCanGo)
{
    start();
    sched::created(1, false);
    sched::created(2, false);
    EXPECT_EQ(sched::core::arrive(0, Op::Yield, "sched_yield", 0, sched::never), 1);
    ASSERT_EQ(reported.choices.size(), 1u);
    // Elsewhere the arriving thread is offered first; a yield moves it to the end, so the first
    // rule hands over the turn.
    EXPECT_EQ(reported.choices[0].among, (std::vector<int>{1, 2, 0}));
}

// ---- Fairness: a thread that gives way again lets the threads it kept waiting go first ----

TEST_F(SchedulerCore, AThreadThatYieldsAgainWhileAnotherWaitedLetsItGoFirstUntilItHasGone)
{
    sched::Settings settings;
    settings.schedule[0] = 0; // main goes on after its first yield
    settings.schedule_length = 1;
    start(settings);
    sched::created(1, false);
    EXPECT_EQ(sched::core::arrive(0, Op::Yield, "sched_yield", 0, sched::never), 0);
    sched::core::resume(0);
    EXPECT_EQ(sched::core::arrive(0, Op::Yield, "sched_yield", 0, sched::never), 1)
        << "w1 waited all along and never went: main must let it go";
    EXPECT_EQ(reported.choices.size(), 1u) << "only w1 could go at the second yield";
    sched::core::resume(1);
    EXPECT_EQ(enabled(1), (std::vector<int>{1, 0})) << "once w1 has gone, main may go again";
}

// Main moves to the end of the alternatives but stays among them, so a schedule could still keep
// it going.
TEST_F(SchedulerCore, ASingleYieldHoldsNoThreadBack)
{
    start();
    sched::created(1, false);
    EXPECT_EQ(sched::core::arrive(0, Op::Yield, "sched_yield", 0, sched::never), 1);
    EXPECT_EQ(reported.choices.back().among, (std::vector<int>{1, 0}));
}

// The first yield leaves w1 going at time 0, as nobody else can go. At the second, w1 has to give
// way to main, which is asleep until 1000, so the clock moves there; otherwise a spinning thread
// could keep virtual time still for ever.
TEST_F(SchedulerCore, ASpinningThreadThatASleeperWaitsForMovesTheClockToItsEnd)
{
    start();
    sched::created(1, false);
    EXPECT_EQ(sched::core::arrive(0, Op::Sleep, "nanosleep", 0, 1000), 1);
    sched::core::resume(1);
    EXPECT_EQ(sched::core::arrive(1, Op::Yield, "sched_yield", 0, sched::never), 1);
    sched::core::resume(1);
    EXPECT_EQ(sched::now(), 0);
    EXPECT_EQ(sched::core::arrive(1, Op::Yield, "sched_yield", 0, sched::never), 0)
        << "w1 spins while main sleeps: main's sleep ends";
    EXPECT_EQ(sched::now(), 1000);
}

TEST_F(SchedulerCore, ASleeperIsNotHeldBackByASleeperDueLater)
{
    start();
    sched::created(1, false);
    sched::created(2, false);
    EXPECT_EQ(sched::core::arrive(0, Op::Sleep, "nanosleep", 0, 5000), 1);
    sched::core::resume(1);
    EXPECT_EQ(sched::core::arrive(1, Op::Sleep, "nanosleep", 0, 100), 2);
    sched::core::resume(2);
    EXPECT_EQ(sched::core::leave(2), 1) << "w1's sleep is due first";
    sched::core::resume(1);
    EXPECT_EQ(sched::now(), 100);
    // Main is still asleep, due at 5000, while w1 is now due at 200. Holding w1 back for main here
    // would move the clock past w1's own due time.
    EXPECT_EQ(sched::core::arrive(1, Op::Sleep, "nanosleep", 0, 200), 1)
        << "w1 sleeps again while main sleeps on: its own sleep, due first, still ends first";
    sched::core::resume(1);
    EXPECT_EQ(sched::now(), 200);
}

// retried is called before the arrival it describes. The first two retries are separated by two
// plain arrivals and do not hold main back; the third directly follows the second and does.
TEST_F(SchedulerCore, ARetriedCallGivesWayOnlyWhenTheThreadMadeNoOtherCallBetween)
{
    sched::Settings settings;
    // One entry for each of the four calls of go below, all naming main. The calls of enabled in
    // between use up none.
    for (int k = 0; k < 4; k++)
        settings.schedule[k] = 0; // main goes on at each of its first choices
    settings.schedule_length = 4;
    start(settings);
    sched::created(1, false);
    EXPECT_EQ(go(0), 0);
    sched::core::resume(0);
    sched::retried(0);
    EXPECT_EQ(go(0), 0);
    sched::core::resume(0);
    EXPECT_EQ(go(0), 0);
    sched::core::resume(0);
    sched::retried(0);
    EXPECT_EQ(enabled(0), (std::vector<int>{0, 1})) << "two calls came between the retries";
    EXPECT_EQ(go(0), 0);
    sched::core::resume(0);
    sched::retried(0);
    EXPECT_EQ(enabled(0), (std::vector<int>{1})) << "a retry right after a retry gives way";
}

// The core is begun anew for each run with the same seed, so the random sequence starts over. Main
// is the arriving thread each time, whoever was chosen, so all eight choices have the same five
// threads to pick from.
TEST_F(SchedulerCore, TheSameSeedMakesTheSameRandomChoices)
{
    sched::Settings settings;
    settings.rule = sched::Rule::Random;
    settings.seed = 7;
    std::vector<int> first;
    for (int run = 0; run < 2; run++) {
        start(settings);
        for (int t = 1; t <= 4; t++)
            sched::created(t, false);
        std::vector<int> chosen;
        chosen.reserve(8);
        for (int k = 0; k < 8; k++)
            chosen.push_back(go(0));
        if (run == 0)
            first = chosen;
        else
            EXPECT_EQ(chosen, first);
    }
}

// The schedule's text, read for the probe and for the harness.
struct TextCase {
    const char *name; // what would be wrong if the case failed
    const char *text;
    schedule_text::Error error;
    // Expected only when error is None; for a refused text the list stays empty and is not
    // compared.
    std::vector<schedule::Step> steps;
};

// Collects the parsed words as steps, one for each repeat: "w2*3" comes as one word with repeat 3
// and gives three steps. The error goes out through the parameter, and the place of the faulty
// word, which parse also gives, is dropped.
std::vector<schedule::Step> read(const char *text, schedule_text::Error &error)
{
    std::vector<schedule::Step> steps;
    const char *begin = nullptr;
    const char *end = nullptr;
    error = schedule_text::parse(
        text,
        [&](const schedule_text::Word &w) {
            steps.insert(steps.end(), static_cast<size_t>(w.repeat), {w.thread, w.signal, w.spurious});
            return true;
        },
        &begin, &end);
    return steps;
}

class ScheduleText : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(ScheduleText, ReadsAsTheGrammarSays)
{
    const TextCase &c = GetParam();
    schedule_text::Error error = schedule_text::Error::None;
    const auto steps = read(c.text, error);
    EXPECT_EQ(error, c.error) << c.text;
    if (c.error == schedule_text::Error::None) {
        EXPECT_EQ(steps, c.steps) << c.text;
        // The spurious mark is compared on its own, so it is tested whether or not the equality of
        // steps takes it in. Both sizes bound the loop because a differing length does not end the
        // test above.
        for (size_t i = 0; i < steps.size() && i < c.steps.size(); i++)
            EXPECT_EQ(steps[i].spurious, c.steps[i].spurious) << c.text << " step " << i;
        EXPECT_EQ(schedule::parse(c.text), c.steps) << "the harness reads it alike";
    } else {
        EXPECT_THROW(schedule::parse(c.text), schedule::BadSchedule) << "the harness refuses it too";
    }
}

using E = schedule_text::Error;
// Each name becomes part of a test's name, so it holds letters only. A step lists thread, signal
// and spurious, with main as thread 0. The cases sit on the limits: six digits pass in w999999,
// and seven are refused both in a thread number and in a repeat.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleText,
    ::testing::Values(
        TextCase{"EmptyTextIsNotTheEmptySchedule", "", E::None, {}},
        TextCase{"BlanksTabsOrLineEndsDoNotSeparate", " w1\tmain\nw2 ", E::None, {{1}, {0}, {2}}},
        TextCase{"CommasDoNotSeparate", "w1,main", E::None, {{1}, {0}}},
        TextCase{"StarDoesNotRepeat", "w2*3", E::None, {{2}, {2}, {2}}},
        TextCase{"SignalMarkLost", ">w2", E::None, {{2, true}}},
        TextCase{"SpuriousMarkNotKept", "w1~", E::None, {{1, false, true}}},
        TextCase{"SpuriousMarkBeforeARepeatRefused", "w1~*2", E::None, {{1, false, true}, {1, false, true}}},
        TextCase{"LargestThreadNumberRefused", "w999999", E::None, {{999999}}},
        TextCase{"WZeroTakenForAThread", "w0", E::NotAThread, {}},
        TextCase{"LeadingZeroTakenForAThread", "w01", E::NotAThread, {}},
        TextCase{"TooLongANumberTakenForAThread", "w1000000", E::NotAThread, {}},
        TextCase{"WordStartingWithMainTakenForMain", "mainly", E::NotAThread, {}},
        TextCase{"OtherLetterTakenForAThread", "x1", E::NotAThread, {}},
        TextCase{"BareSignalMarkTakenForAThread", ">", E::NotAThread, {}},
        TextCase{"DoubleSpuriousMarkTakenForAThread", "w1~~", E::NotAThread, {}},
        TextCase{"ZeroRepeatAccepted", "main*0", E::BadRepeat, {}},
        TextCase{"EmptyRepeatAccepted", "w1*", E::BadRepeat, {}},
        TextCase{"DoubleStarAccepted", "w1**2", E::BadRepeat, {}},
        TextCase{"MarkAfterRepeatAccepted", "w1*3~", E::BadRepeat, {}},
        TextCase{"SevenDigitRepeatAccepted", "w1*1000000", E::BadRepeat, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The probe's entries: thread numbers, with signal_entry for a signal's.
TEST(ProbeSchedule, EntriesFlagASignalsWaiterAndRepeatAName)
{
    int out[8];
    const char *error = nullptr;
    // The result counts entries, not words: one for the signal's waiter and two for the repeated
    // main.
    ASSERT_EQ(sched::parse_schedule(">w2 main*2", out, 8, &error), 3) << error;
    // The flag shares the int with the thread number, so one array can hold both kinds of entry.
    EXPECT_EQ(out[0], 2 | sched::signal_entry);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(sched::parse_schedule(nullptr, out, 8, &error), 0) << "no schedule is the empty one";
}

TEST(ProbeSchedule, NamesBeyondTheCoresThreadsOrTheCapacityAreRefused)
{
    int out[8];
    const char *error = nullptr;
    // The grammar itself takes numbers up to 999999; this refusal comes from the core's own limit
    // on threads.
    EXPECT_EQ(sched::parse_schedule("w256", out, 8, &error), -1);
    EXPECT_STREQ(error, "a thread number in the schedule is too large");
    // Nine entries for an array of eight: the repeat counts against the capacity, though the text
    // is a single word.
    EXPECT_EQ(sched::parse_schedule("w1*9", out, 8, &error), -1);
    EXPECT_STREQ(error, "the schedule is too long");
    // A good first word does not save the schedule: the whole text is refused, with no count of
    // the entries read so far.
    EXPECT_EQ(sched::parse_schedule("w1 x", out, 8, &error), -1);
    EXPECT_STREQ(error, "the schedule names something other than main, w1, w2, ...");
}

} // namespace
