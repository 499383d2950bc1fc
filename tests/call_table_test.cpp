// The probe's table of calls (harness/probe/calls.def) against its
// readers: the record's reader classifies each row as the row says, and
// explore's help names every call that is a scheduling point.

#include "harness/probe/calls.h"
#include "harness/recording.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(CallTable, TheRecordsReaderClassifiesEveryRowAsTheRowSays)
{
    for (const wire::CallInfo &c : wire::calls) {
        EXPECT_EQ(recording::is_sync(c.name), wire::synchronises(c.family)) << c.name;
        EXPECT_EQ(recording::is_wait(c.name), c.block == wire::Block::Waits) << c.name;
    }
    EXPECT_FALSE(recording::is_sync("pthread_mutex_frobnicate")) << "a name the probe never records";
}

TEST(CallTable, AFailedCallIsReadByTheRuleOfItsRow)
{
    recording::Call call;
    call.returned = true;
    call.result["rc"] = "-1";
    for (const wire::CallInfo &c : wire::calls) {
        call.name = c.name;
        EXPECT_EQ(call.failed(), c.fails == wire::Fails::MinusOne) << c.name << " returning -1";
    }
}

TEST(CallTable, ExploresHelpNamesEveryCallThatIsASchedulingPoint)
{
    runner::Options options;
    options.args = {"--help"};
    const runner::Outcome o = runner::run(runner::program_path("explore"), options);
    ASSERT_TRUE(o.exited && o.code == 0) << o.status();
    EXPECT_TRUE(wire::names_every_point(o.out.c_str())) << o.out;
}

} // namespace
