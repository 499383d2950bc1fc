// recording::build on records written by hand, in-process: each kind of
// event reaches its part of the timeline (threads, calls, lines, cancels
// and the process's end), and what the record leaves open at the end is
// cut short.

#include "harness/recording.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace
{

using recording::Ending;
using recording::Fate;

// Runs hand-written record text through both stages, parse and then build, so an exception from
// either one reaches the calling test. Leaving out reaped means that nobody observed how the
// process ended, and the timeline then rests on the record alone.
recording::Timeline build(const std::string &record, const std::optional<recording::Exit> &reaped = {})
{
    return recording::build(recording::parse(record), reaped);
}

// main creates w1, which prints a line that stays in stdout's buffer; main
// joins it and returns, and the exit-time flush writes the line.
const std::string joined_record = "1100 main enter pthread_create detached=0\n"
                                  "1120 w1 start thread creator=main\n"
                                  "1130 main return pthread_create rc=0 thread=w1\n"
                                  "1140 w1 enter puts stream=stdout text=hi\\x0A\n"
                                  "1150 w1 return puts rc=3 bytes=3 flushed=0 pending=3 buffering=full\n"
                                  "1160 w1 end thread how=returned result=0x0\n"
                                  "1170 main enter pthread_join thread=w1\n"
                                  "1180 main return pthread_join rc=0 result=0x0\n"
                                  "1190 main exit process pending=3 buffering=full call=return\n"
                                  "1000 main begin process pid=42 seed=7\n";

// The begin line stands last in this record although it has the earliest time, so the origin must
// be found wherever the line is. Every other time is relative to it: w1's start at 1120 becomes
// 1120 - 1000 = 120.
TEST(TimelineBuild, TimesAreFromTheBeginLineAndTheThreadsAreAsRecorded)
{
    const auto t = build(joined_record);
    EXPECT_EQ(t.origin, 1000);
    EXPECT_EQ(t.pid, 42);
    EXPECT_EQ(t.seed, "7");
    EXPECT_FALSE(t.virtual_time);
    // main has no start line of its own, yet it counts as a thread beside w1.
    ASSERT_EQ(t.threads.size(), 2u);
    const recording::Thread *w1 = t.thread("w1");
    ASSERT_NE(w1, nullptr);
    EXPECT_EQ(w1->creator, "main");
    EXPECT_EQ(w1->start, 120);
    // Creation is timed by the return of pthread_create (1130), which here comes after the new
    // thread's own start (1120).
    EXPECT_EQ(w1->created, 130);
    EXPECT_FALSE(w1->detached);
    EXPECT_EQ(w1->ending, Ending::Returned);
    EXPECT_EQ(w1->end, 160);
    EXPECT_EQ(w1->joined_by, "main");
    // The join is dated by its return at 1180, not by its enter at 1170, when main began to wait.
    EXPECT_EQ(w1->joined_at, 180);
    // No "end thread" line exists for main; its ending and time come from the process's exit line,
    // with call=return at 1190.
    EXPECT_EQ(t.thread("main")->ending, Ending::Returned);
    EXPECT_EQ(t.thread("main")->end, 190);
}

// The return of puts says flushed=0 with 3 bytes pending, so the line has not left when the call
// ends. Its fate is settled by the exit line at 1190, which makes main the writer of text that w1
// handed over at 140.
TEST(TimelineBuild, ALineKeptInTheBufferLeavesWithTheExitTimeFlush)
{
    const auto t = build(joined_record);
    ASSERT_EQ(t.lines.size(), 1u);
    const recording::Line &line = t.lines[0];
    EXPECT_EQ(line.thread, "w1");
    EXPECT_EQ(line.stream, "stdout");
    // The escape \x0A in the record is decoded, which makes the text three bytes long, matching
    // bytes=3 and pending=3.
    EXPECT_EQ(line.text, "hi\n");
    EXPECT_EQ(line.handed, 140);
    EXPECT_EQ(line.fate, Fate::FlushedAtExit);
    EXPECT_EQ(line.left, 190);
    EXPECT_EQ(line.written_by, "main");
    EXPECT_TRUE(t.end.recorded);
    EXPECT_EQ(t.end.how, "return");
    EXPECT_EQ(t.end.pending, 3);
}

TEST(TimelineBuild, TheCallsHaveTheirEventsAndResults)
{
    const auto t = build(joined_record);
    const auto joins = t.calls_of("main", "pthread_join");
    ASSERT_EQ(joins.size(), 1u);
    const recording::Call &join = *joins[0];
    EXPECT_TRUE(join.returned);
    EXPECT_EQ(join.begin, 170);
    EXPECT_EQ(join.end, 180);
    EXPECT_EQ(join.args.at("thread"), "w1");
    EXPECT_EQ(join.rc(), 0);
    EXPECT_EQ(t.events[join.enter_event].subject, "pthread_join");
    // The index is signed, so it is checked before the cast below; a negative value would turn
    // into a huge size_t and read far outside the events.
    ASSERT_GE(join.return_event, 0);
    EXPECT_EQ(t.events[static_cast<size_t>(join.return_event)].event, "return");
}

TEST(TimelineBuild, HowTheProcessWasSeenToEndIsKeptWhenGiven)
{
    // The record's own exit line does not set exited; that flag is about what was seen from
    // outside.
    EXPECT_FALSE(build(joined_record).end.exited);
    const auto t = build(joined_record, recording::Exit{false, -1, true, 9});
    EXPECT_FALSE(t.end.exited);
    EXPECT_TRUE(t.end.signaled);
    EXPECT_EQ(t.end.signal, 9);
}

// main cancels w1 in its sleep, then calls exit while w2 is still in a
// sleep of its own.
const std::string cancelled_record = "0 main begin process pid=1\n"
                                     "10 w1 start thread creator=main\n"
                                     "11 w2 start thread creator=main\n"
                                     "20 w1 enter nanosleep ns=1000000\n"
                                     "21 w2 enter sleep ns=1000000000\n"
                                     "30 main enter pthread_cancel thread=w1\n"
                                     "40 main return pthread_cancel rc=0\n"
                                     "50 w1 end thread how=cancelled in=nanosleep\n"
                                     "60 main enter exit status=3\n"
                                     "70 main exit process pending=0 buffering=full call=exit status=3\n";

TEST(TimelineBuild, ACancelStrikesInsideTheCallUnderWay)
{
    const auto t = build(cancelled_record);
    ASSERT_EQ(t.cancels.size(), 1u);
    const recording::Cancel &k = t.cancels[0];
    EXPECT_EQ(k.by, "main");
    EXPECT_EQ(k.target, "w1");
    // This record begins at 0, so its times carry over unchanged. The request is the enter of
    // pthread_cancel (30), sent is its return (40), and the strike is w1's end line (50).
    EXPECT_EQ(k.requested, 30);
    EXPECT_EQ(k.sent, 40);
    EXPECT_EQ(k.rc, 0);
    EXPECT_EQ(k.struck, 50);
    EXPECT_EQ(k.struck_in, "nanosleep");
    const recording::Thread *w1 = t.thread("w1");
    ASSERT_NE(w1, nullptr);
    EXPECT_EQ(w1->ending, Ending::Cancelled);
    EXPECT_EQ(w1->ended_in, "nanosleep");
    const auto sleeps = t.calls_of("w1", "nanosleep");
    ASSERT_EQ(sleeps.size(), 1u);
    // nanosleep has no return line; w1's cancelled end closes the call, so it ends at 50 without
    // counting as returned.
    EXPECT_TRUE(sleeps[0]->cancelled);
    EXPECT_FALSE(sleeps[0]->returned);
    EXPECT_EQ(sleeps[0]->end, 50);
}

TEST(TimelineBuild, WhatIsUnderWayWhenExitEndsTheProcessIsCutShort)
{
    const auto t = build(cancelled_record);
    const recording::Thread *main_thread = t.thread("main");
    ASSERT_NE(main_thread, nullptr);
    // With call=exit on the exit line, main is the thread that ended the process, unlike the
    // call=return of the other record, which gives Returned.
    EXPECT_EQ(main_thread->ending, Ending::EndedProcess);
    EXPECT_EQ(t.end.status, 3);
    const auto exits = t.calls_of("main", "exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_FALSE(exits[0]->cut_short) << "exit ends the process; it is not cut short";
    const recording::Thread *w2 = t.thread("w2");
    ASSERT_NE(w2, nullptr);
    // w2 has neither an end line nor a return from its sleep, so the process's exit at 70 closes
    // both the thread and the call begun at 21.
    EXPECT_EQ(w2->ending, Ending::CutShort);
    EXPECT_EQ(w2->ended_in, "sleep");
    EXPECT_EQ(w2->end, 70);
    const auto sleeps = t.calls_of("w2", "sleep");
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_TRUE(sleeps[0]->cut_short);
    EXPECT_EQ(sleeps[0]->end, 70);
}

TEST(TimelineBuild, AnEmptyRecordIsAnError)
{
    EXPECT_THROW(build(""), std::runtime_error);
}

} // namespace
