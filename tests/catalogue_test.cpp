// The catalogue of the programs against the build's own list of them: the
// same programs in the same order, each with the same cost and the same
// place under ThreadSanitizer. And each entry complete: kinds with short,
// distinct ids that a shell passes as they are, an explanation for each,
// and at least one kind that must show.

#include "harness/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct Built {
    std::string name, cost;
    bool no_tsan;
};

// BUILT_PROGRAMS is "name:cost:no-tsan-or-empty,..." from the CMake list.
std::vector<Built> built_programs()
{
    std::vector<Built> built;
    std::istringstream list(BUILT_PROGRAMS);
    std::string entry;
    while (std::getline(list, entry, ',')) {
        std::istringstream fields(entry);
        Built b;
        std::string no_tsan;
        std::getline(fields, b.name, ':');
        std::getline(fields, b.cost, ':');
        std::getline(fields, no_tsan);
        b.no_tsan = no_tsan == "no-tsan";
        built.push_back(b);
    }
    return built;
}

TEST(Catalogue, ListsTheBuiltProgramsInTheBuildsOrderWithTheirCostAndSanitizerNeeds)
{
    const auto built = built_programs();
    const auto &listed = catalogue::programs();
    ASSERT_EQ(built.size(), 9u) << BUILT_PROGRAMS;
    ASSERT_EQ(listed.size(), built.size());
    for (size_t i = 0; i < built.size(); i++) {
        SCOPED_TRACE(built[i].name);
        EXPECT_EQ(listed[i].name, built[i].name);
        EXPECT_EQ(catalogue::to_string(listed[i].cost), built[i].cost);
        EXPECT_EQ(listed[i].no_tsan, built[i].no_tsan);
    }
}

TEST(Catalogue, EveryProgramHasASummaryAJudgeAndKindsWithDistinctTypableIds)
{
    for (const auto &program : catalogue::programs()) {
        SCOPED_TRACE(program.name);
        EXPECT_FALSE(program.summary.empty());
        EXPECT_NE(program.judge, nullptr);
        ASSERT_FALSE(program.kinds.empty());
        std::set<std::string> ids;
        for (const auto &kind : program.kinds) {
            EXPECT_TRUE(ids.insert(kind.id).second) << "two kinds named " << kind.id;
            EXPECT_FALSE(kind.id.empty());
            EXPECT_LE(kind.id.size(), 16u) << kind.id;
            EXPECT_TRUE(std::all_of(
                kind.id.begin(), kind.id.end(),
                [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
                << "not a short id to type: " << kind.id;
            EXPECT_FALSE(kind.name.empty()) << kind.id;
            EXPECT_FALSE(kind.explanation.empty()) << kind.id;
            EXPECT_EQ(program.kind(kind.id), &kind);
        }
        EXPECT_FALSE(program.must_show().empty()) << "no kind is required to show";
    }
}

TEST(Catalogue, LooksProgramsUpByNameOnly)
{
    EXPECT_EQ(catalogue::find("detach-state"), &catalogue::programs()[5]);
    EXPECT_EQ(catalogue::find("detach_state"), nullptr);
    EXPECT_EQ(catalogue::find(""), nullptr);
    EXPECT_THROW(catalogue::get("no-such-program"), std::out_of_range);
    EXPECT_EQ(catalogue::get("busy-work").kind("no-such-kind"), nullptr);
}

} // namespace
