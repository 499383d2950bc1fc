// The pages (each program's README.md, and the top README) held to what
// the programs do. A page marks each block of expected output with what it
// claims, in an HTML comment just before the block, which the forges do
// not show:
//
//   <!-- output: PROGRAM exact -->            every run prints exactly this
//   <!-- output: PROGRAM kind ID -->          a run of the allowed kind ID
//   <!-- output: PROGRAM never -->            no allowed outcome prints this
//   <!-- output: PROGRAM no-room exit N -->   under a stack limit that leaves
//                                             no room for a thread, this and
//                                             exit status N
//
// Blocks show the programs' Windows-1252 bytes as the UTF-8 letters that
// iconv makes of them. The generated regions (outcome tables and timeline
// pictures) must name only kinds that the catalogue has, and every link and
// picture must exist. The last tests run refresh-pages, which writes those
// regions, against stand-ins for tally and timeline that print what their
// interfaces promise.

#include "cases.h"
#include "harness/catalogue.h"
#include "harness/explorer.h"
#include "harness/outcomes.h"
#include "harness/page_marks.h"
#include "harness/probe_client.h"
#include "harness/runner.h"
#include "harness/schedule.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// SOURCE_DIR is a macro that the build must define. Pages, pictures and fixtures are all found by
// joining names to this path, and the link tests compare paths under it by their spelling, so a
// path to be compared has to start from this same value.
const fs::path source_dir = SOURCE_DIR;

using cases::read_file;

void write_file(const fs::path &path, const std::string &text, bool executable = false)
{
    std::ofstream(path, std::ios::binary) << text;
    if (executable)
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Splits at any white space, line ends included, so a command wrapped over two lines still gives
// one run of words. It knows nothing of shell quoting: --schedule 'main w1' comes out as three
// words, the quotes still on the last two. Empty text gives an empty vector.
std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

using page_marks::trim;

// ---- reading a page -----------------------------------------------------------

struct Block {
    std::string info;              // the word after the fence: sh, text, mermaid
    std::string text;              // the lines of the block, each with its line end
    // For an output mark such as "first-thread kind printed", mark[0] is the program, mark[1] the
    // claim and mark[2] the kind. Empty when the last line with text before the fence was no
    // output mark, so a test must check the size before it reads a claim.
    std::vector<std::string> mark; // the words of an output mark just before it
    size_t line;                   // of the opening fence, from 1
};

struct Region {
    // At least one word long, because read_page makes a region only when the mark has words. That
    // is why the tests read mark[0] without checking the size.
    std::vector<std::string> mark; // the words after "generated:"
    // Kept raw, fences and all. A region that refresh-pages has not filled yet is empty or blank
    // here, and several tests skip on that instead of failing.
    std::string body;              // the lines between the marks
    size_t line;
};

struct Link {
    // As written on the page: relative to the page's own folder, and with its "#heading" part if
    // it has one.
    std::string target;
    bool image;
    size_t line;
};

struct Page {
    fs::path path;
    std::string program; // empty for the top README
    std::vector<Block> blocks;
    std::vector<Region> regions;
    std::vector<Link> links;
    // Stored without the "#", in the form that anchor_of gives, so that the part of a link after
    // its "#" can be looked up directly.
    std::set<std::string> anchors;
    std::string words_outside_blocks; // prose and inline code, for finding commands
    // Empty means that the page was read whole. Check it before anything else: after a problem the
    // other fields hold only what was read so far, and the last block or region may run to the end
    // of the page.
    std::string problem;              // a page that cannot be read as these tests need
};

// A heading's anchor as the forges make it: lower case, blanks as dashes,
// other punctuation dropped.
std::string anchor_of(const std::string &heading)
{
    // "What a run prints, and when" becomes "what-a-run-prints-and-when": the comma is dropped and
    // each blank gives one dash. Bytes from 0x80 up are kept, so an accented letter stays in the
    // anchor as its UTF-8 bytes.
    std::string anchor;
    for (char c : heading) {
        // The character functions take an int that must be in the range of unsigned char. A plain
        // char may be negative for the bytes of an accented letter, and passing that on is
        // undefined behaviour.
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '-' || c == '_' || u >= 0x80)
            anchor += static_cast<char>(std::tolower(u));
        else if (c == ' ')
            anchor += '-';
    }
    return anchor;
}

// Reads the page in one pass over its lines. The inner loops for a fenced block and for a
// generated region move the same index on to their closing line, and the outer loop then steps
// past it. Blocks inside a generated region therefore never reach page.blocks, which holds only
// the hand-written ones; blocks_in reads the others.
Page read_page(const fs::path &path, const std::string &program)
{
    Page page{path, program, {}, {}, {}, {}, {}, {}};
    std::istringstream in(read_file(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (lines.empty()) {
        // An unreadable file and an empty one end up here alike, so a missing page becomes a
        // failed check on problem and not a page that passes because it has nothing to check.
        page.problem = "the page is missing or empty";
        return page;
    }

    std::string prose; // every line outside the fenced blocks, with its line end
    // Follows the last line that was not blank. Blank lines between a mark and its block do no
    // harm, but a line of prose between them replaces the mark with nothing, and the block then
    // counts as unmarked.
    std::vector<std::string> last_mark;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string t = trim(lines[i]);
        if (t.rfind("```", 0) == 0) {
            // A fence may be indented, as in a list item. With the fence two columns in, two
            // characters are cut from each line of the block, so the text compares equal to real
            // output. A line shorter than the indent, such as a blank one, is trimmed instead,
            // because substr would throw past the end.
            const size_t indent = lines[i].find('`');
            Block block{trim(t.substr(3)), {}, last_mark, i + 1};
            // Stops on the closing fence, or at lines.size() when there is none. The check after
            // the loop tells the two apart.
            for (i++; i < lines.size() && trim(lines[i]) != "```"; i++) {
                const std::string &l = lines[i];
                block.text += (l.size() >= indent ? l.substr(indent) : trim(l)) + "\n";
            }
            if (i == lines.size())
                page.problem = "the block at line " + std::to_string(block.line) + " is never closed";
            page.blocks.push_back(block);
            // The block leaves one line end in the prose, so the words before and after it cannot
            // run together into one word.
            prose += "\n";
            // A mark speaks for one block only. Without this, a second block following straight on
            // would inherit the claim of the first.
            last_mark.clear();
            continue;
        }
        prose += lines[i] + "\n";
        if (!t.empty())
            last_mark = page_marks::words(t, "output");
        // From here up to the end mark the lines belong to the generator. Headings in between give
        // no anchors and output marks there are not looked at.
        if (auto mark = page_marks::words(t, "generated"); !mark.empty()) {
            Region region{mark, {}, i + 1};
            for (i++; i < lines.size() && !page_marks::is_end(lines[i]); i++)
                region.body += lines[i] + "\n";
            if (i == lines.size())
                page.problem = "the region at line " + std::to_string(region.line) + " is never closed";
            // The body joins the prose so that its links, pictures and quoted commands are checked
            // like hand-written ones. The timeline captions are found this way.
            prose += region.body + "\n";
            page.regions.push_back(region);
        }
        if (t.rfind('#', 0) == 0) {
            // A heading needs a blank after its run of "#". A line of nothing but "#" gives npos
            // and one like "#include" has no blank there, so neither adds an anchor.
            size_t level = t.find_first_not_of('#');
            if (level != std::string::npos && t[level] == ' ')
                page.anchors.insert(anchor_of(trim(t.substr(level))));
        }
    }

    // Links and pictures; a link's text may run over a line end.
    static const std::regex link(R"((!?)\[([^\]]*)\]\(([^)\s]+)\))");
    // Group 1 is the "!" of a picture or empty, group 2 the text and group 3 the target:
    // "![old](../docs/first-thread-missing.svg)" gives a picture with the target
    // "../docs/first-thread-missing.svg". The matches point into prose, so it must not change
    // while this loop runs.
    for (auto it = std::sregex_iterator(prose.begin(), prose.end(), link); it != std::sregex_iterator();
         ++it) {
        const auto line =
            static_cast<size_t>(std::count(prose.begin(), prose.begin() + it->position(), '\n')) + 1;
        page.links.push_back({(*it)[3].str(), (*it)[1].length() > 0, line});
    }
    page.words_outside_blocks = prose;
    return page;
}

// The test parameters come from the catalogue, so a program added there has its page checked with
// no change here, and fails until the page exists.
std::vector<std::string> page_names()
{
    std::vector<std::string> names;
    for (const auto &program : catalogue::programs())
        names.push_back(program.name);
    return names;
}

Page program_page(const std::string &program)
{
    return read_page(source_dir / program / "README.md", program);
}

// The bytes that a program writes for a block's text: UTF-8 letters from
// U+00A0 to U+00FF become the one Windows-1252 byte of the same value, as
// the programs write them. Empty when the text holds anything else.
bool to_program_bytes(const std::string &text, std::string &bytes)
{
    // A caller must go by the return value: on false, bytes keeps whatever was turned before the
    // character that could not be. For é, the bytes C3 A9 give (3 << 6) | 0x29 = 0xE9. C2 and C3
    // are the only lead bytes accepted, since they cover exactly the code points from U+0080 to
    // U+00FF.
    bytes.clear();
    for (size_t i = 0; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if ((next & 0xC0) != 0x80)
                return false;
            unsigned code = ((c & 0x1Fu) << 6) | (next & 0x3Fu);
            // U+0080 to U+009F are control codes in Unicode, while Windows-1252 has other
            // characters at most of those bytes. The equal-value rule holds only from 0xA0 up, so
            // anything lower is refused.
            if (code < 0xA0)
                return false;
            bytes += static_cast<char>(code);
            // Steps over the second byte of the pair, which would otherwise be read as a character
            // of its own and refused.
            i++;
        } else {
            return false;
        }
    }
    return true;
}

// ---- checking the blocks against the programs ---------------------------------

// Perturbed runs through each capture, as many as a program of that cost
// allows in a second or two.
std::vector<runner::Outcome> sample_runs(const catalogue::Program &program)
{
    // These two numbers are per capture, and the captures run side by side, so the load on the
    // machine is the limit in parallel times the number of captures.
    int per_capture = 40;
    int parallel = 16;
    // A run that mostly sleeps costs time but hardly any processor. The limit of 36 is above the
    // 12 runs asked for, so unless scaled_runs raises the number past it, they all sleep at the
    // same time and the batch lasts about as long as one run.
    if (program.cost == catalogue::Cost::Sleeps) {
        per_capture = 12;
        parallel = 36;
    } else if (program.cost == catalogue::Cost::Computes) {
        // Here the processor is what runs short: more runs at once would only slow each other down
        // towards the timeout.
        per_capture = 2;
        parallel = 2;
    }
    // The captures at once: a program that sleeps takes seconds a run.
    std::vector<std::future<std::vector<runner::Outcome>>> pending;
    // The task takes capture by value because the loop variable changes under it, and the rest by
    // reference. Those references stay good because the results of every task are fetched before
    // this function returns.
    for (auto capture : runner::all_captures)
        pending.push_back(std::async(std::launch::async, [&, capture] {
            auto options = probe::perturbed(capture);
            options.timeout = std::chrono::milliseconds(20000);
            return runner::run_many(runner::program_path(program.name), options,
                                    probe::scaled_runs(per_capture), parallel);
        }));
    // Collected in the order of the captures, not in the order in which they finish. get() waits
    // for its task and throws again whatever the task threw.
    std::vector<runner::Outcome> all;
    for (auto &runs : pending)
        for (auto &outcome : runs.get())
            all.push_back(std::move(outcome));
    return all;
}

class PageOutput : public testing::TestWithParam<std::string>
{
};

// Samples real runs first, then holds each block of text against them according to its mark. An
// exact block is compared with every run; a kind or never block is put in the place of a real
// run's output and handed to the same judge that judges the runs.
TEST_P(PageOutput, EveryBlockOfExpectedOutputIsWhatTheProgramDoes)
{
    const Page page = program_page(GetParam());
    ASSERT_EQ(page.problem, "");
    const catalogue::Program &program = catalogue::get(page.program);
    const std::string path = runner::program_path(program.name);
    // A program with no_tsan set would use up its timeout in every run of a ThreadSanitizer build,
    // so the whole test is skipped before the first sample.
    if (program.no_tsan && probe::sanitizer() == "thread")
        GTEST_SKIP() << "under ThreadSanitizer " << program.name << " never ends";

    // Every run must be an allowed outcome; one run of each kind seen is
    // kept, for putting a block in its place.
    std::vector<runner::Outcome> runs;
    // Keyed by the id of the kind. emplace leaves an entry that is already there, so the first run
    // seen of each kind is the one kept.
    std::map<std::string, runner::Outcome> example;
    // An ASSERT inside a lambda leaves only the lambda. Each call is therefore followed by a check
    // of HasFatalFailure, without which the test would go on with runs that the judge had refused.
    auto sample = [&] {
        for (auto &run : sample_runs(program)) {
            auto verdict = outcomes::judge(program.name, run);
            ASSERT_TRUE(verdict.ok) << verdict.why;
            example.emplace(verdict.kind, run);
            // The run is moved away here, so the copy for example has to be made on the line
            // before.
            runs.push_back(std::move(run));
        }
    };
    sample();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(runs.empty());

    // Counts the blocks that were really compared. The check at the end uses it so that a page
    // without any output cannot pass by having nothing to fail.
    int checked = 0;
    for (const auto &block : page.blocks) {
        if (block.info != "text")
            continue;
        SCOPED_TRACE(page.path.string() + ":" + std::to_string(block.line));
        const auto &mark = block.mark;
        // ASSERT and not EXPECT, because the lines below read mark[0] and mark[1].
        ASSERT_GE(mark.size(), 2u) << "a block of text with no output mark before it is checked by nothing";
        ASSERT_EQ(mark[0], program.name) << "the block claims the output of another program";
        std::string bytes;
        ASSERT_TRUE(to_program_bytes(block.text, bytes))
            << "the block holds a character that the programs never write: " << block.text;
        const std::string &claim = mark[1];
        checked++;

        // Holds against every sampled run, under each capture and with the perturbation on, so
        // this claim suits only a program whose output does not depend on timing. Standard error
        // must be empty as well.
        if (claim == "exact") {
            ASSERT_EQ(mark.size(), 2u);
            for (const auto &run : runs) {
                ASSERT_EQ(run.status(), "exit 0");
                ASSERT_EQ(runner::visible(run.err), "");
                ASSERT_EQ(runner::visible(run.out), runner::visible(bytes))
                    << "a run printed something other than the page shows";
            }
        } else if (claim == "kind") {
            ASSERT_EQ(mark.size(), 3u) << "kind needs the id of a kind";
            const std::string &id = mark[2];
            ASSERT_NE(program.kind(id), nullptr) << "no kind " << id << " in the catalogue";
            // Runs until one of that kind shows, then puts the block in its
            // place: the judge must take the block for the same kind. A
            // sanitized program starts its threads so slowly that some
            // kinds hardly show (its own tests widen the delays for them);
            // there the block takes the place of any run.
            for (int batch = 0; batch < 4 && example.count(id) == 0 && !probe::sanitized(); batch++) {
                sample();
                ASSERT_FALSE(HasFatalFailure());
            }
            if (!probe::sanitized()) {
                ASSERT_EQ(example.count(id), 1u)
                    << "no run showed the kind " << id << " that the block shows";
            }
            runner::Outcome like = example.count(id) > 0 ? example.at(id) : runs.front();
            // Only standard output is replaced. The exit status and standard error still come from
            // the real run, so the verdict turns on the text of the block.
            like.out = bytes;
            auto verdict = outcomes::judge(program.name, like);
            EXPECT_TRUE(verdict.ok) << "the block is no allowed outcome: " << verdict.why;
            EXPECT_EQ(verdict.kind, id) << "the block is an outcome of another kind";
        } else if (claim == "never") {
            ASSERT_EQ(mark.size(), 2u);
            // Any allowed run will do as the frame, because the block must be refused for its own
            // text. Should the judge accept it, the message names the kind it was taken for.
            runner::Outcome like = runs.front();
            like.out = bytes;
            auto verdict = outcomes::judge(program.name, like);
            EXPECT_FALSE(verdict.ok) << "the page says this never happens, yet it is the allowed outcome "
                                     << verdict.kind;
        } else if (claim == "no-room") {
            ASSERT_EQ(mark.size(), 4u) << "no-room needs 'exit N'";
            ASSERT_EQ(mark[2], "exit");
            // A non-empty answer is the reason why such a run cannot be made here. The block is
            // then taken out of the count again, since nothing was compared; a page whose only
            // block is of this sort would fail the last check.
            if (auto why = cases::no_room_unavailable(); !why.empty()) {
                checked--;
                continue;
            }
            runner::Options options;
            options.timeout = std::chrono::milliseconds(20000);
            auto outcome = cases::run_with_no_room_for_threads(path, options);
            EXPECT_EQ(outcome.status(), "exit " + mark[3]);
            // The page shows both streams as one block, so they are joined with standard output
            // first, whatever order they were written in.
            EXPECT_EQ(runner::visible(outcome.out + outcome.err), runner::visible(bytes));
        } else {
            FAIL() << "unknown output mark: " << claim;
        }
    }
    EXPECT_GT(checked, 0) << "the page shows no output at all";
}

// GoogleTest allows only letters, digits and underscores in the name of a parameterized test, so
// "cancel-loop" becomes "cancel_loop".
INSTANTIATE_TEST_SUITE_P(Pages, PageOutput, testing::ValuesIn(page_names()), [](const auto &info) {
    return std::regex_replace(info.param, std::regex("-"), "_");
});

// ---- the page's parts, and the kinds it names ---------------------------------

std::vector<std::string> table_ids(const std::string &body)
{
    // Finds the rows by their first cell: "| `printed`: greeting printed | 0.2 % |" gives
    // "printed". The heading row and the line of dashes under it have no backquote there and are
    // passed over. Repeated ids are kept, in the order of the table.
    std::vector<std::string> ids;
    static const std::regex row(R"(^\| `([^`]+)`)");
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row))
            ids.push_back(m[1].str());
    }
    return ids;
}

// True for empty text too, since find_first_not_of finds nothing there. This is how the tests
// recognise a region that still waits for refresh-pages.
bool blank(const std::string &text)
{
    return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

class PageParts : public testing::TestWithParam<std::string>
{
};

// Checks the make-up of the page without running the program: which regions it has, what sorts of
// block it holds and what else lies in its folder. Whether the contents are true is left to the
// other tests.
TEST_P(PageParts, HasItsGeneratedRegionsADiagramAndOnlyBlocksThatAreChecked)
{
    const Page page = program_page(GetParam());
    ASSERT_EQ(page.problem, "");
    const catalogue::Program &program = catalogue::get(page.program);

    int tables = 0;
    int explorations = 0;
    std::set<std::string> pictured;
    for (const auto &region : page.regions) {
        SCOPED_TRACE(page.path.string() + ":" + std::to_string(region.line));
        const auto &mark = region.mark;
        if (mark[0] == "outcomes") {
            tables++;
            // Either the bare word or the word with an option and its number, as in "outcomes -n
            // 1000", which is three words. Two words would mean -n without its number.
            EXPECT_TRUE(mark.size() == 1 || (mark.size() == 3 && mark[1] == "-n"))
                << "outcomes takes -n RUNS";
        } else if (mark[0] == "exploration") {
            explorations++;
        } else if (mark[0] == "timeline") {
            ASSERT_GE(mark.size(), 2u) << "a timeline region names the kind of run it draws";
            // insert reports whether the kind was new. Two regions for one kind would both stand
            // for the same file in docs/, as the name is made of the program and the kind.
            EXPECT_TRUE(pictured.insert(mark[1]).second) << "two pictures of " << mark[1];
        } else {
            ADD_FAILURE() << "nothing generates a region of " << mark[0];
        }
    }
    EXPECT_EQ(tables, 1) << "one table of the outcomes' frequencies";
    EXPECT_EQ(explorations, 1) << "one line of what every order of the thread calls gives";
    // A picture for each ending that enough runs always show (and for the
    // one ending of a program that has one).
    for (const auto &kind : program.kinds) {
        // A kind that need not show may have a picture but does not have to. With a single kind
        // there is nothing else to draw, so its picture is required even if must_show is not set.
        if (kind.must_show || program.kinds.size() == 1) {
            EXPECT_EQ(pictured.count(kind.id), 1u) << "no timeline picture of " << kind.id;
        }
    }

    int diagrams = 0;
    for (const auto &block : page.blocks) {
        SCOPED_TRACE(page.path.string() + ":" + std::to_string(block.line));
        if (block.info == "mermaid") {
            diagrams++;
            EXPECT_EQ(block.text.rfind("sequenceDiagram\n", 0), 0u) << "a diagram of the threads in time";
        } else if (block.info == "text") {
            EXPECT_FALSE(block.mark.empty()) << "a block of output with no mark is checked by nothing";
        } else {
            EXPECT_EQ(block.info, "sh") << "blocks are commands (sh), output (text) or diagrams (mermaid)";
            EXPECT_TRUE(block.mark.empty()) << "an output mark before a block that is not output";
        }
    }
    EXPECT_GE(diagrams, 1) << "no Mermaid sequence diagram";

    // Each program's folder holds its source and its page, nothing else:
    // the pictures are in docs/.
    std::set<std::string> entries;
    for (const auto &entry : fs::directory_iterator(source_dir / program.name))
        entries.insert(entry.path().filename().string());
    // Comparing whole sets fails on a file too many as well as on one missing, so an editor's
    // backup or a built program left in the folder shows up here.
    EXPECT_EQ(entries, (std::set<std::string>{"README.md", "main.cpp"}));
}

TEST_P(PageParts, EveryOutcomeKindThatThePageNamesIsInTheCatalogue)
{
    const Page page = program_page(GetParam());
    ASSERT_EQ(page.problem, "");
    const catalogue::Program &program = catalogue::get(page.program);
    // The ASSERT ends only this lambda, which is enough to keep the next line from using a null
    // program. The test itself goes on, so one bad name does not hide the next.
    auto expect_kind = [&](const std::string &name, const std::string &id, const std::string &where) {
        const catalogue::Program *p = catalogue::find(name);
        ASSERT_NE(p, nullptr) << where << ": no program named " << name;
        EXPECT_NE(p->kind(id), nullptr) << where << ": " << name << " has no kind " << id;
    };

    int named = 0;
    for (const auto &block : page.blocks)
        if (block.mark.size() >= 3 && block.mark[1] == "kind") {
            expect_kind(block.mark[0], block.mark[2], "an output mark");
            named++;
        }
    for (const auto &region : page.regions) {
        if (region.mark[0] == "timeline" && region.mark.size() >= 2) {
            expect_kind(program.name, region.mark[1], "a timeline region");
            named++;
        }
        if (region.mark[0] == "outcomes" && !blank(region.body)) {
            // Checked both ways: each row must be a kind of the catalogue and each kind must have
            // a row. Renaming a kind therefore fails here until the table is written again.
            const auto ids = table_ids(region.body);
            for (const auto &id : ids)
                expect_kind(program.name, id, "the outcomes table");
            // And the table leaves none out: a kind never seen says so.
            for (const auto &kind : program.kinds)
                EXPECT_NE(std::find(ids.begin(), ids.end(), kind.id), ids.end())
                    << "the outcomes table has no row for " << kind.id;
            named += static_cast<int>(ids.size());
        }
    }
    // Commands in the text: "timeline PROGRAM ... --until KIND", with the
    // command possibly wrapped over lines.
    std::vector<std::string> tokens;
    for (auto &word : words(page.words_outside_blocks)) {
        // Backquotes go, so that a command quoted in a sentence gives the same words as one in a
        // sh block: "`timeline" must compare equal to "timeline".
        word.erase(std::remove(word.begin(), word.end(), '`'), word.end());
        tokens.push_back(word);
    }
    for (const auto &block : page.blocks)
        if (block.info == "sh")
            for (const auto &word : words(block.text))
                tokens.push_back(word);
    // Remembers the program of the timeline command last seen, because --until may stand any
    // number of words after it.
    std::string timeline_program;
    for (size_t i = 0; i < tokens.size(); i++) {
        const std::string &t = tokens[i];
        // Accepts the bare name and a path that ends in "/timeline", whose nine characters are
        // compared at the end of the word. When the next word is no program, as in a sentence that
        // merely speaks of the timeline, the remembered program is cleared, so a later --until
        // cannot be tied to an older command.
        if ((t == "timeline" || (t.size() > 9 && t.compare(t.size() - 9, 9, "/timeline") == 0)) &&
            i + 1 < tokens.size())
            timeline_program = catalogue::find(tokens[i + 1]) != nullptr ? tokens[i + 1] : "";
        if (t == "--until" && i + 1 < tokens.size()) {
            // The id, without the punctuation of the sentence around it.
            const std::string &next = tokens[i + 1];
            // In "--until missing," the comma ends the id, which gives "missing". When every
            // character fits, find_first_not_of returns npos and substr keeps the whole word.
            const std::string id =
                next.substr(0, next.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"));
            ASSERT_FALSE(timeline_program.empty()) << "--until " << id << " follows no timeline command";
            expect_kind(timeline_program, id, "a timeline command");
            named++;
        }
    }
    EXPECT_GT(named, 0) << "the page names no outcome kind at all";
}

INSTANTIATE_TEST_SUITE_P(Pages, PageParts, testing::ValuesIn(page_names()), [](const auto &info) {
    return std::regex_replace(info.param, std::regex("-"), "_");
});

// ---- the exploration's line, against a real exploration -----------------------

// What an exploration line claims: how many schedules, whether that was all
// of them, and the outcome kinds they give.
struct ExplorationClaim {
    // Stays at -1 when the line gives no number, which the test refuses before it starts an
    // exploration.
    long schedules = -1;
    bool exhaustive = false;
    std::set<std::string> kinds;
};

// For "An exhaustive exploration of every order of its thread calls (4 schedules) reaches exactly
// these outcomes: `printed` and `missing`" this gives 4, true and both kinds. The phrases looked
// for here must change together with the wording that refresh-pages writes.
ExplorationClaim claim_of(const std::string &body, const catalogue::Program &program)
{
    ExplorationClaim claim;
    std::smatch m;
    if (std::regex_search(body, m, std::regex(R"(\((\d+) schedules?[,)])")))
        claim.schedules = std::stol(m[1].str());
    // Both phrases are needed, so a line with only one of them counts as not exhaustive.
    claim.exhaustive = body.find("An exhaustive exploration of every order") != std::string::npos &&
                       body.find("reaches exactly") != std::string::npos;
    static const std::regex quoted("`([^`]+)`");
    // Other things stand in backquotes on the line as well, such as the command that repeats the
    // search. Only what the catalogue has as a kind of this program is taken.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), quoted); it != std::sregex_iterator(); ++it)
        if (program.kind((*it)[1].str()) != nullptr)
            claim.kinds.insert((*it)[1].str());
    return claim;
}

// The search that the mark asks for: PCT with its options, else every schedule.
std::unique_ptr<explorer::Strategy> strategy_of(const std::vector<std::string> &mark)
{
    // The words after "exploration" are read in pairs of an option and its value, from index 1 on.
    // A last word without a partner is ignored.
    std::map<std::string, std::string> options;
    for (size_t i = 1; i + 1 < mark.size(); i += 2)
        options[mark[i]] = mark[i + 1];
    if (options.count("--pct") == 0)
        return explorer::exhaustive();
    // With --pct the mark must give --runs and --seed too. For an absent option operator[] makes
    // an empty string, and std::stoi and std::stoull throw on that.
    return explorer::pct(std::stoi(options["--pct"]), std::stoi(options["--runs"]),
                         std::stoull(options["--seed"]));
}

class PageExploration : public testing::TestWithParam<std::string>
{
};

// Repeats the search that the region's mark asks for and compares three things with the line: the
// number of schedules, whether that was all of them, and the set of kinds reached. A change in the
// program's thread calls can alter the number even when the outcomes stay the same.
TEST_P(PageExploration, LineSaysWhatARealExplorationOfTheSchedulesFinds)
{
    const Page page = program_page(GetParam());
    ASSERT_EQ(page.problem, "");
    const catalogue::Program &program = catalogue::get(page.program);
    if (program.no_tsan && probe::sanitizer() == "thread")
        GTEST_SKIP() << "under ThreadSanitizer " << program.name << " never ends";
    // Takes the first such region; PageParts is the test that insists on exactly one.
    const auto region = std::find_if(page.regions.begin(), page.regions.end(),
                                     [](const Region &r) { return r.mark[0] == "exploration"; });
    ASSERT_NE(region, page.regions.end()) << "the page has no exploration line";
    if (blank(region->body))
        GTEST_SKIP()
            << "the exploration line is not generated yet (cmake --build --preset release --target docs)";
    SCOPED_TRACE(page.path.string() + ":" + std::to_string(region->line));
    const ExplorationClaim claim = claim_of(region->body, program);
    ASSERT_GT(claim.schedules, 0) << "the line says no number of schedules: " << region->body;

    std::set<std::string> kinds;
    std::vector<std::string> unexplained;
    // One run of the program under one plan. The search may want several of these at the same
    // time, so the lambda builds its own options and changes nothing outside itself.
    const explorer::Runner run = [&](const schedule::Plan &plan) {
        runner::Options options;
        options.timeout = std::chrono::milliseconds(30000);
        return schedule::run(runner::program_path(program.name), options, plan);
    };
    // Changes kinds and unexplained without a lock, so it relies on search not calling it from two
    // threads at once. A schedule that deadlocked or was stopped counts as unexplained even if the
    // judge would accept what it printed.
    const explorer::Visit visit = [&](const schedule::Plan &, const schedule::Run &r) {
        const auto verdict = outcomes::judge(program.name, r.outcome);
        if (verdict.ok && !r.deadlocked() && !r.stopped())
            kinds.insert(verdict.kind);
        else
            unexplained.push_back(schedule::format(schedule::taken(r.choices)) + ": " + verdict.why);
        return true;
    };
    explorer::Control control;
    // hardware_concurrency may return 0 when the number is not known, so at least one processor is
    // assumed.
    const int cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    // On eight processors this is 2 runs at a time for a program that computes and 16 for any
    // other. The first sort would slow each other down, while the second spend much of their time
    // waiting.
    control.jobs = program.cost == catalogue::Cost::Computes ? std::max(1, cpus / 4) : 2 * cpus;
    const explorer::Result result = strategy_of(region->mark)->search(run, visit, control);

    // The message reads front() only when the check fails, which is when the vector has an
    // element; GoogleTest does not evaluate what is streamed into a check that holds.
    EXPECT_TRUE(unexplained.empty()) << "schedules that no allowed outcome explains: " << unexplained.front();
    // Compared in both directions: a line that claims every order when the search was cut short
    // fails, and so does one that claims less than the search achieved.
    EXPECT_EQ(claim.exhaustive, result.complete)
        << "the line says the exploration was " << (claim.exhaustive ? "" : "not ") << "exhaustive";
    EXPECT_EQ(claim.schedules, result.schedules) << "the line gives another number of schedules";
    EXPECT_EQ(claim.kinds, kinds) << "the line names other outcomes than the exploration reaches";
}

INSTANTIATE_TEST_SUITE_P(Pages, PageExploration, testing::ValuesIn(page_names()), [](const auto &info) {
    return std::regex_replace(info.param, std::regex("-"), "_");
});

// ---- links and pictures -------------------------------------------------------

// The page for a program of the reader's own, the folder of its examples,
// and the page for developers: the entries of docs/ besides the pictures.
const std::string own_page = "docs/your-own-program.md";
const std::string examples_folder = "docs/examples";
const std::string developer_page = "docs/developing.md";

// Paths relative to the source tree. The developers' page is not among them, so PageLinks does not
// read it, and a picture shown by that page alone would count as left over in the Pictures test.
std::vector<std::string> all_pages()
{
    std::vector<std::string> pages = {"README.md"};
    for (const auto &name : page_names())
        pages.push_back(name + "/README.md");
    pages.push_back(own_page);
    return pages;
}

class PageLinks : public testing::TestWithParam<std::string>
{
};

TEST_P(PageLinks, EveryLinkAndPictureThatThePageNamesExists)
{
    const fs::path path = source_dir / GetParam();
    // The folder stands in for the program: "cancel-loop/README.md" gives "cancel-loop" and the
    // top README an empty name. The page in docs/ gives "docs", which is no program, so it must
    // have no region marked "timeline"; its pictures are marked example-timeline.
    const std::string folder = fs::path(GetParam()).parent_path().string();
    const Page page = read_page(path, folder);
    ASSERT_EQ(page.problem, "");
    EXPECT_FALSE(page.links.empty()) << "a page with no links to the others";

    for (const auto &link : page.links) {
        SCOPED_TRACE(path.string() + ":" + std::to_string(link.line) + ": " + link.target);
        if (link.target.rfind("http://", 0) == 0 || link.target.rfind("https://", 0) == 0) {
            ADD_FAILURE() << "the pages link only to files of the project";
            continue;
        }
        // Without a "#" this is npos, and substr then returns the whole target as the file.
        const size_t hash = link.target.find('#');
        const std::string file = link.target.substr(0, hash);
        // A target that is only "#heading" points into the page itself. Any other is taken from
        // the page's folder, and normalising turns "first-thread/../docs/x.svg" into "docs/x.svg",
        // the form that the comparison of folders below needs.
        const fs::path target = file.empty() ? path : (path.parent_path() / file).lexically_normal();
        ASSERT_TRUE(fs::exists(target)) << (link.image ? "no such picture" : "no such file");
        // A path that has to climb out of the source tree begins with ".." when written relative
        // to it. Such a file may exist on this machine and still be absent from another copy of
        // the project.
        EXPECT_EQ(fs::relative(target, source_dir).string().rfind("..", 0), std::string::npos)
            << "the link leaves the project";
        if (hash != std::string::npos) {
            ASSERT_EQ(target.extension(), ".md") << "an anchor into a file that is not a page";
            // Reads the other page afresh for its headings. The program does not matter for that,
            // so it is left empty.
            const Page other = read_page(target, "");
            EXPECT_EQ(other.anchors.count(link.target.substr(hash + 1)), 1u) << "no such heading";
        }
        if (link.image) {
            EXPECT_EQ(target.parent_path(), source_dir / "docs") << "the pictures are kept in docs/";
        }
    }

    // The pictures of the timeline regions: a region that refresh-pages has
    // not filled yet is empty, and its picture is not there to check.
    std::vector<std::string> pending;
    for (const auto &region : page.regions) {
        if (region.mark[0] != "timeline" || region.mark.size() < 2)
            continue;
        SCOPED_TRACE(path.string() + ":" + std::to_string(region.line));
        // The picture's path as seen from a program's folder, for instance
        // "../docs/first-thread-missing.svg". It has to match the name that refresh-pages gives
        // the file, character for character.
        const std::string picture = "../docs/" + page.program + "-" + region.mark[1] + ".svg";
        if (blank(region.body)) {
            pending.push_back(region.mark[1]);
        } else if (region.body.find("![") == std::string::npos) {
            // timeline found no run of that kind: allowed only for a kind
            // that need not show.
            const catalogue::Kind *kind = catalogue::get(page.program).kind(region.mark[1]);
            ASSERT_NE(kind, nullptr);
            EXPECT_FALSE(kind->must_show)
                << "no picture of " << kind->id << ", which enough runs always show";
        } else {
            EXPECT_NE(region.body.find("](" + picture + ")"), std::string::npos)
                << "the region does not show " << picture;
        }
    }
    // The skip comes last and only after everything else held, so links are checked in full even
    // on a page whose pictures are still to be drawn.
    if (!pending.empty() && !HasFailure()) {
        std::string kinds;
        for (const auto &kind : pending)
            kinds += " " + kind;
        GTEST_SKIP() << "timeline pictures not generated yet (cmake --build --preset release --target docs):"
                     << kinds;
    }
}

// The name is taken from the folder, since most of these files are called README.md. The top page
// has no folder and gets "top", because a test name may not be empty.
INSTANTIATE_TEST_SUITE_P(Pages, PageLinks, testing::ValuesIn(all_pages()), [](const auto &info) {
    std::string name = fs::path(info.param).parent_path().string();
    return name.empty() ? std::string("top") : std::regex_replace(name, std::regex("-"), "_");
});

TEST(Pictures, EveryPictureInDocsIsShownByAPage)
{
    const fs::path docs = source_dir / "docs";
    if (!fs::exists(docs))
        GTEST_SKIP() << "no docs/ folder yet: the docs target has not been run";
    // Holds normalised paths, as the same picture can be reached from several folders. Without
    // that, "first-thread/../docs/x.svg" would not equal the entry "docs/x.svg".
    std::set<fs::path> shown;
    for (const auto &name : all_pages()) {
        const fs::path path = source_dir / name;
        for (const auto &link : read_page(path, "").links)
            if (link.image)
                shown.insert((path.parent_path() / link.target).lexically_normal());
    }
    int pictures = 0;
    for (const auto &entry : fs::directory_iterator(docs)) {
        const std::string name = entry.path().filename().string();
        // Paths compare by their parts as written, so these tests hold only because docs is built
        // from source_dir in the same way as the three exceptions.
        if (entry.path() == source_dir / own_page || entry.path() == source_dir / examples_folder ||
            entry.path() == source_dir / developer_page)
            continue;
        pictures++;
        EXPECT_EQ(shown.count(entry.path().lexically_normal()), 1u)
            << "docs/" << name << " is shown by no page: a picture left over";
    }
    if (pictures == 0)
        GTEST_SKIP() << "no pictures in docs/ yet";
}

// ---- the page for a program of the reader's own ------------------------------

// docs/your-own-program.md shows the tools on the examples of docs/examples/.
// Its blocks of output are explore's reports on them, between the marks of
// refresh-pages (example-explore), each the command line after "$ " and
// then what it printed, and one report of ThreadSanitizer, marked
// "<!-- output: tsan NAME -->": what the program that the page's
// -fsanitize=thread command builds as NAME writes on standard error, "..."
// standing for any text within a line and a line of "..." for any lines.
// Its pictures are timeline's, between the marks of example-timeline, each
// of the shortest schedule that explore gave that grade.

Page own_program_page()
{
    // The program is left empty because the page belongs to none; its regions name examples
    // instead.
    return read_page(source_dir / own_page, "");
}

std::vector<std::string> lines_of(const std::string &text)
{
    // Line ends are dropped, and a final one adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The fenced blocks of a generated region's body, which read_page leaves
// in the region: each as the word after its fence and its lines.
std::vector<std::pair<std::string, std::string>> blocks_in(const std::string &body)
{
    // Simpler than read_page, as the text comes from refresh-pages: a fence counts only at the
    // very start of a line, and a block that is never closed runs to the end of the body.
    std::vector<std::pair<std::string, std::string>> blocks;
    const auto lines = lines_of(body);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("```", 0) != 0)
            continue;
        std::pair<std::string, std::string> block{trim(lines[i].substr(3)), ""};
        for (i++; i < lines.size() && lines[i] != "```"; i++)
            block.second += lines[i] + "\n";
        blocks.push_back(block);
    }
    return blocks;
}

// What changes with the machine and the moment: the runs at a time and the
// seconds of explore's header and last lines.
std::string steady(const std::string &report)
{
    // Both patterns are tied to the end of the line, and each line is matched by itself.
    // "(ungraded), 4 at a time" becomes "(ungraded), N at a time" and a last ", 0.3 s" becomes ",
    // T s". The page and the fresh report both go through here, so what remains must be equal.
    static const std::regex jobs(R"(, \d+ at a time$)");
    static const std::regex seconds(R"(, \d+\.\d s$)");
    std::string result;
    for (const auto &line : lines_of(report))
        result +=
            std::regex_replace(std::regex_replace(line, jobs, ", N at a time"), seconds, ", T s") + "\n";
    return result;
}

// A path of the page, build/release/bin/..., in this build tree.
std::string built(const std::string &word)
{
    // "build/release/bin/explore" becomes the explore of the build under test, so the page is
    // checked in any preset and not only in release. A word that does not begin this way is
    // returned as it is.
    const std::string shown = "build/release/bin/";
    return word.rfind(shown, 0) == 0 ? runner::own_dir() + "/" + word.substr(shown.size()) : word;
}

std::string as_shown(std::string text)
{
    // The other direction of built: each full path into this build tree is rewritten as the page
    // shows it, including those in the middle of a line of the report.
    const std::string own = runner::own_dir() + "/";
    for (size_t at = text.find(own); at != std::string::npos; at = text.find(own, at))
        text.replace(at, own.size(), "build/release/bin/");
    return text;
}

TEST(OwnProgramPage, HoldsOnlyBlocksThatAreCheckedAndAReportOfEachExample)
{
    const Page page = own_program_page();
    ASSERT_EQ(page.problem, "");
    // All linked sources joined into one text, so that a piece of code on the page may come from
    // any of them.
    std::string linked_sources;
    for (const auto &link : page.links)
        if (fs::path(link.target).extension() == ".cpp")
            linked_sources += read_file((source_dir / "docs" / link.target).lexically_normal()) + "\n";
    for (const auto &block : page.blocks) {
        SCOPED_TRACE(page.path.string() + ":" + std::to_string(block.line));
        if (block.info == "text") {
            EXPECT_TRUE(block.mark.size() == 2 && block.mark[0] == "tsan")
                << "a block of output that nothing checks";
        } else if (block.info == "cpp") {
            // Found as one piece, blanks and line ends included. A change to an example's source
            // fails here until the page shows the same text again.
            EXPECT_NE(linked_sources.find(block.text), std::string::npos)
                << "the code is no part of a source that the page links to:\n"
                << block.text;
        } else {
            EXPECT_EQ(block.info, "sh") << "blocks are commands (sh), output (text) or code (cpp)";
            EXPECT_TRUE(block.mark.empty()) << "an output mark before a block that is not output";
        }
    }

    // Every example of docs/examples/ is linked, and explored on the page.
    std::set<std::string> examples;
    for (const auto &entry : fs::directory_iterator(source_dir / examples_folder)) {
        EXPECT_EQ(entry.path().extension(), ".cpp") << entry.path() << ": the folder holds the examples only";
        examples.insert(entry.path().stem().string());
        // Looks for the file's contents among the linked sources, not for its name among the
        // links.
        EXPECT_NE(linked_sources.find(read_file(entry.path())), std::string::npos)
            << "the page does not link to " << entry.path();
    }
    std::set<std::string> explored;
    for (const auto &region : page.regions) {
        SCOPED_TRACE(page.path.string() + ":" + std::to_string(region.line));
        const auto &mark = region.mark;
        // read_page leaves the blocks of a region inside its body, so the loop over page.blocks
        // above has not seen these.
        const auto blocks = blocks_in(region.body);
        if (mark[0] == "example-explore") {
            ASSERT_EQ(mark.size(), 2u);
            explored.insert(mark[1]);
            // A region still to be filled passes here, but it counts as explored all the same,
            // because its mark already names the example.
            EXPECT_TRUE(blank(region.body) || (blocks.size() == 1 && blocks[0].first == "text"))
                << "a report of explore is one block of text";
        } else if (mark[0] == "example-timeline") {
            ASSERT_EQ(mark.size(), 3u) << "example-timeline names an example and a grade";
            EXPECT_EQ(examples.count(mark[1]), 1u) << "no example " << mark[1];
            EXPECT_TRUE(blocks.empty()) << "a picture region holds a block";
        } else {
            ADD_FAILURE() << "nothing generates a region of " << mark[0] << " on this page";
        }
    }
    // Equal sets mean that no example lacks a report and that no report names an example whose
    // source is gone.
    EXPECT_EQ(explored, examples);

    // The top README leads to the page.
    const Page top = read_page(source_dir / "README.md", "");
    EXPECT_TRUE(std::any_of(top.links.begin(), top.links.end(),
                            [](const Link &link) { return link.target == own_page; }))
        << "the top README does not link to " << own_page;
}

TEST(OwnProgramPage, EachReportOfExploreIsWhatExploreSaysOfTheExample)
{
    const Page page = own_program_page();
    ASSERT_EQ(page.problem, "");
    int checked = 0;
    for (const auto &region : page.regions) {
        const auto blocks = blocks_in(region.body);
        // Regions that are empty or of another sort are passed over. Faults of form in them are
        // the business of the test before this one.
        if (region.mark[0] != "example-explore" || region.mark.size() != 2 || blocks.size() != 1)
            continue;
        SCOPED_TRACE(page.path.string() + ":" + std::to_string(region.line));
        const std::string &text = blocks[0].second;
        ASSERT_EQ(text.rfind("$ ", 0), 0u) << "the report does not begin with its command";
        // The first line without its "$ ": the length is the place of the line end less the two
        // characters cut from the front.
        const std::string command = text.substr(2, text.find('\n') - 2);
        const auto command_words = words(command);
        ASSERT_EQ(command_words.size(), 2u) << command;
        EXPECT_EQ(command_words[0], "build/release/bin/explore");
        EXPECT_EQ(command_words[1], "build/release/bin/examples/" + region.mark[1]);
        runner::Options options;
        options.args = {built(command_words[1])};
        options.timeout = std::chrono::milliseconds(60000);
        const auto o = runner::run(built(command_words[0]), options);
        // Status 1 counts as a report as well as 0. Any other ending means that there is nothing
        // sound to compare the page with.
        ASSERT_TRUE(o.exited && (o.code == 0 || o.code == 1)) << o.status() << ": " << o.err;
        // The page's text from its second line on, as the first is the command. Paths are put in
        // the page's form and the varying numbers evened out before the two are compared.
        EXPECT_EQ(steady(text.substr(text.find('\n') + 1)), steady(as_shown(o.out)))
            << "explore says otherwise now (cmake --build --preset release --target docs writes it again)";
        checked++;
    }
    if (checked == 0)
        GTEST_SKIP() << "the reports are not generated yet (cmake --build --preset release --target docs)";
}

TEST(OwnProgramPage, EachPictureIsOfTheShortestScheduleOfItsGradeInARealExploration)
{
    const Page page = own_program_page();
    ASSERT_EQ(page.problem, "");
    // Group 2 is a schedule in quotes, group 3 one without and group 4 the example. "--schedule
    // 'main w1' -- build/release/bin/examples/lock-order`" gives "main w1" in group 2 and
    // "lock-order" in group 4.
    static const std::regex caption(R"(--schedule ('([^']*)'|(\S+)) -- build/release/bin/examples/(\S+)`)");
    int checked = 0;
    for (const auto &region : page.regions) {
        if (region.mark[0] != "example-timeline" || region.mark.size() != 3 || blank(region.body))
            continue;
        SCOPED_TRACE(page.path.string() + ":" + std::to_string(region.line));
        const std::string &example = region.mark[1];
        const std::string &grade = region.mark[2];
        EXPECT_NE(region.body.find("](" + example + "-" + grade + ".svg)"), std::string::npos) << region.body;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(region.body, m, caption)) << "no timeline command: " << region.body;
        EXPECT_EQ(m[4].str(), example);
        // Asks whether the group matched, not whether it is empty: '' is a real schedule, the
        // empty one, and matches group 2 with no characters.
        const std::string drawn = m[2].matched ? m[2].str() : m[3].str();

        runner::Options options;
        options.args = {"--json", std::string(EXAMPLES) + "/" + example};
        options.timeout = std::chrono::milliseconds(60000);
        const auto o = runner::run(runner::program_path("explore"), options);
        // Stays so when no outcome has the grade. The comparison after the loop then fails and
        // shows this word in place of a schedule.
        std::string shortest = "(none)";
        try {
            const nlohmann::json report = nlohmann::json::parse(o.out);
            // The first row of the grade is taken as the shortest, so this relies on the order in
            // which explore lists its outcomes.
            for (const auto &row : report.at("outcomes"))
                if (row.at("grade") == grade) {
                    shortest = row.at("schedule").get<std::string>();
                    break;
                }
        } catch (const nlohmann::json::exception &e) {
            // A failed parse, an absent field and a field of the wrong type all arrive here, so
            // output that is no report fails with what explore said on standard error.
            FAIL() << "explore wrote no report (" << e.what() << "): " << o.err;
        }
        EXPECT_EQ(drawn, shortest) << "the picture is not of the shortest schedule graded " << grade;
        checked++;
    }
    if (checked == 0)
        GTEST_SKIP() << "the pictures are not drawn yet (cmake --build --preset release --target docs)";
}

// The block's lines as a pattern: "..." any text within a line, a line of
// "..." any lines.
std::regex report_pattern(const std::string &block)
{
    std::string pattern;
    for (const auto &line : lines_of(block)) {
        if (line == "...") {
            // Any number of whole lines, none included, and as few as possible, so that the lines
            // after the gap are found at their first chance.
            pattern += "(?:[^\\n]*\\n)*?";
            continue;
        }
        std::string escaped;
        for (size_t i = 0; i < line.size(); i++) {
            // Near the end of the line compare sees fewer than three characters, which do not
            // equal "...". The two added here and the one of the loop step over all three dots.
            if (line.compare(i, 3, "...") == 0) {
                escaped += "[^\\n]*";
                i += 2;
            } else {
                // Anything with a meaning in a regular expression is escaped. A frame such as
                // "main()" or a name like "counter.cpp" must match as it stands.
                if (std::string("\\^$.|?*+()[]{}").find(line[i]) != std::string::npos)
                    escaped += '\\';
                escaped += line[i];
            }
        }
        pattern += escaped + "\\n";
    }
    return std::regex(pattern);
}

class SanitizedBuild : public testing::Test
{
  protected:
    // A skip in SetUp keeps the test body from running, but TearDown still runs.
    void SetUp() override
    {
        if (probe::sanitizer() != "thread")
            GTEST_SKIP() << "checked in the ThreadSanitizer build only (cmake --workflow --preset tsan)";
        // mkdtemp writes the name it chose over the X's in this very buffer, so templ holds the
        // real path afterwards.
        std::string templ = (fs::temp_directory_path() / "pages_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override
    {
        // Empty when SetUp skipped or could not make the folder, and there is then nothing to
        // remove.
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Runs the page's compile command from the source tree, with the
    // build's compiler in place of g++, the source in place of the
    // example's if given, and the program written here. Returns its path,
    // or nothing when it could not be built.
    std::string compile(const std::string &command, const std::string &source = "")
    {
        // Splits at blanks and puts the words together again for the shell, so the command on the
        // page must not have an argument with a blank in it. "g++ -fsanitize=thread a.cpp -o
        // counter" becomes the build's compiler, the same flags and source, and -o with a path in
        // the temporary folder.
        auto parts = words(command);
        std::string name;
        std::string line = std::string("'") + CXX_COMPILER + "'";
        // Starts at 1 to leave out the page's g++, in whose place the line already names the
        // build's compiler.
        for (size_t i = 1; i < parts.size(); i++) {
            if (parts[i] == "-o" && i + 1 < parts.size()) {
                name = parts[++i];
                line += " -o '" + (dir_ / name).string() + "'";
            } else if (!source.empty() && fs::path(parts[i]).extension() == ".cpp") {
                line += " '" + source + "'";
            } else {
                line += " " + parts[i];
            }
        }
        // EXPECT and not ASSERT, as a function that returns a value cannot use the fatal checks.
        // The empty string returned in the end tells the caller to stop.
        EXPECT_FALSE(name.empty()) << "the command names no program: " << command;
        runner::Options options;
        // The page's paths are relative to the source tree, hence the cd. The joined line goes
        // through the shell, which takes off the quotes put round the paths.
        options.args = {"-c", "cd '" + source_dir.string() + "' && " + line};
        options.timeout = std::chrono::milliseconds(100000);
        const auto o = runner::run("/bin/sh", options);
        EXPECT_EQ(o.status(), "exit 0") << line << "\n" << o.err;
        return name.empty() || o.status() != "exit 0" ? std::string() : (dir_ / name).string();
    }

  private:
    fs::path dir_;
};

TEST_F(SanitizedBuild, ThreadSanitizerReportsTheCounterAsThePageShowsAndNothingOnceMended)
{
    const Page page = own_program_page();
    ASSERT_EQ(page.problem, "");
    std::string command;
    // Looks at one line at a time, so the command must stand on a single line. If several match,
    // the last one is used.
    for (const auto &block : page.blocks)
        for (const auto &line : lines_of(block.text))
            if (block.info == "sh" && line.find("-fsanitize=thread") != std::string::npos)
                command = line;
    ASSERT_EQ(command.rfind("g++ ", 0), 0u) << "no g++ -fsanitize=thread command on the page";
    const auto report = std::find_if(page.blocks.begin(), page.blocks.end(), [](const Block &b) {
        return b.mark.size() == 2 && b.mark[0] == "tsan";
    });
    ASSERT_NE(report, page.blocks.end()) << "no report of ThreadSanitizer on the page";
    const std::string program = compile(command);
    ASSERT_NE(program, "");
    // The name after -o in the command and the name in the mark of the report must agree, so that
    // the two cannot drift apart on the page.
    EXPECT_EQ(fs::path(program).filename(), report->mark[1]) << "the report is of another program";

    // As a reader runs it: none of the options of the tests' runs.
    runner::Options options;
    // Removed so that the program runs with ThreadSanitizer's own defaults, among them exit status
    // 66 when it has reported something.
    options.unset_env = {"TSAN_OPTIONS"};
    options.timeout = std::chrono::milliseconds(60000);
    const std::regex pattern = report_pattern(report->text);
    bool as_shown_once = false;
    bool counted_all = false;
    // Each of the three runs must report the race, but the layout that the page shows and the full
    // count of 200000 need to appear only once, since both depend on how the threads happened to
    // meet.
    for (int run = 0; run < 3; run++) {
        const auto o = runner::run(program, options);
        EXPECT_EQ(o.status(), "exit 66") << o.err;
        EXPECT_NE(o.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("Location is global 'counter'"), std::string::npos) << o.err;
        as_shown_once = as_shown_once || std::regex_search(o.err, pattern);
        counted_all = counted_all || o.out == "counted 200000 of 200000 additions\n";
    }
    EXPECT_TRUE(as_shown_once) << "no run reported the race as the page shows it";
    EXPECT_TRUE(counted_all) << "the page says a run can count all 200000 and be reported all the same";

    // The same command with only the source exchanged, so the difference in the result comes from
    // the mutex and not from other flags.
    const std::string mended = compile(command, source_dir / "tests" / "fixtures" / "locked-counter.cpp");
    ASSERT_NE(mended, "");
    const auto o = runner::run(mended, options);
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_EQ(o.err, "") << "ThreadSanitizer reported the counter under a mutex";
    EXPECT_EQ(o.out, "counted 200000 of 200000 additions\n");
}

// ---- what the top README says about accented letters and pipes ----------------

// The exact block of a page, as the page shows it.
std::string exact_block(const std::string &program)
{
    // The first block marked exact, or an empty string when the page has none; the caller's search
    // for an é then fails with a message.
    for (const auto &block : program_page(program).blocks)
        if (block.mark.size() == 2 && block.mark[1] == "exact")
            return block.text;
    return {};
}

TEST(AccentedLetters, IconvShowsThemWithAnOutputEncodingAndStopsWithoutOneInTheCLocale)
{
    const std::string text = exact_block("cancel-loop");
    ASSERT_NE(text.find("\xC3\xA9"), std::string::npos) << "the page of cancel-loop shows no é";
    const std::string program = runner::program_path("cancel-loop");
    runner::Options options;
    // LC_ALL overrides the other locale variables, so the test gives the same result whatever the
    // locale of the machine.
    options.env["LC_ALL"] = "C";

    // The status of a pipeline is that of its last command, so what is checked below is how iconv
    // ended and not how the program did.
    options.args = {"-c", "'" + program + "' | iconv -f CP1252 -t UTF-8"};
    auto converted = runner::run("/bin/sh", options);
    EXPECT_EQ(converted.status(), "exit 0") << converted.err;
    EXPECT_EQ(converted.out, text) << "iconv does not turn the output into what the page shows";

    // Without -t, iconv converts to the encoding of the locale. In the C locale that is ASCII,
    // which has no é, so the conversion has to fail.
    options.args = {"-c", "'" + program + "' | iconv -f CP1252"};
    auto unconverted = runner::run("/bin/sh", options);
    EXPECT_NE(unconverted.status(), "exit 0");
    EXPECT_NE(unconverted.err.find("illegal input sequence"), std::string::npos) << unconverted.err;
}

struct Chunk {
    double ms;         // from just before the program started
    // A read takes at most 4096 bytes and only what has arrived by then, so a line may be split
    // over two chunks or several lines may share one.
    std::string bytes; // what one read returned
};

// Runs program with its standard output on a terminal or a pipe, and
// returns what arrived, read by read.
std::vector<Chunk> arrivals(const std::string &program, bool terminal)
{
    int reader = -1;
    int writer = -1;
    if (terminal) {
        // The program sees the writer's end as a terminal, which makes the C library send its
        // output line by line. Into a pipe the same output is held back in a buffer.
        if (openpty(&reader, &writer, nullptr, nullptr, nullptr) != 0)
            return {};
    } else {
        int fds[2];
        if (pipe(fds) != 0)
            return {};
        reader = fds[0];
        writer = fds[1];
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // A session of its own, so that the program has no part in the terminal from which the
        // tests were started.
        setsid();
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(writer, 1);
        dup2(null, 2);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl failed. _exit leaves out the exit handlers and buffers that the
        // child copied from the tests, which would otherwise run or be written a second time.
        _exit(127);
    }
    // The terminal's other end stays open here until the child is reaped, so
    // that its last bytes are not lost to a hang-up.
    if (!terminal)
        close(writer);
    std::vector<Chunk> chunks;
    bool ended = false;
    // Goes on for two rounds without data after the end was noticed, so bytes still on their way
    // through the terminal are fetched. A round that reads something goes back to the top without
    // being counted.
    for (int quiet = 0; quiet < 2;) {
        pollfd p{reader, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
            char buf[4096];
            ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0) {
                chunks.push_back(
                    {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                         .count(),
                     std::string(buf, static_cast<size_t>(n))});
                continue;
            }
            // On a pipe a read of nothing means that every writer is gone. The tests hold the
            // terminal's other end open themselves, so there only waitpid below can tell that the
            // program has ended.
            if (!terminal)
                ended = true;
        }
        if (!ended) {
            int status = 0;
            // With WNOHANG the answer is 0 while the program still runs, so this asks without
            // waiting.
            ended = waitpid(pid, &status, WNOHANG) == pid;
        }
        if (ended)
            quiet++;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30))
            break;
    }
    // Only after the 30 seconds were up. Without it the waitpid that follows could wait for ever.
    if (!ended)
        kill(pid, SIGKILL);
    // Reaps the child when the end was noticed by the closed pipe or brought about by the kill.
    // Where the loop has reaped it already, the call just fails and changes nothing.
    waitpid(pid, nullptr, 0);
    close(reader);
    if (terminal)
        close(writer);
    return chunks;
}

TEST(PipeOrTerminal, DetachStateThroughAPipeWritesEverythingAtTheEndOnATerminalLineByLine)
{
    const std::string program = runner::program_path("detach-state");
    // Both runs sleep for two seconds, so they are made at the same time, the one on the terminal
    // in a second thread.
    auto on_terminal = std::async(std::launch::async, [&] { return arrivals(program, true); });
    const auto through_pipe = arrivals(program, false);
    const auto terminal = on_terminal.get();
    const std::string main_line = outcomes::text::main_end;

    ASSERT_FALSE(through_pipe.empty()) << "nothing came through the pipe";
    // The clock starts before the fork, so the time measured cannot be shorter than the sleep. An
    // earlier chunk would mean that something was flushed before the end.
    EXPECT_GE(through_pipe.front().ms, 2000.0)
        << "output came through the pipe before the two-second sleep was over";
    // Main's line already stands in the first chunk, which shows that the lines came together and
    // not one after another.
    EXPECT_NE(through_pipe.front().bytes.find(main_line), std::string::npos)
        << "the first bytes through the pipe are not all the lines at once: "
        << runner::visible(through_pipe.front().bytes);

    ASSERT_FALSE(terminal.empty()) << "nothing came to the terminal";
    EXPECT_EQ(terminal.front().bytes.find(main_line), std::string::npos)
        << "on a terminal the first lines did not come before main's: "
        << runner::visible(terminal.front().bytes);
    // Joined before the search, as main's line may have been split between two reads.
    std::string all;
    for (const auto &chunk : terminal)
        all += chunk.bytes;
    EXPECT_NE(all.find(main_line), std::string::npos) << runner::visible(all);
}

// ---- refresh-pages, against stand-ins for tally, explore and timeline ---------

// A source tree of one page in a fresh folder, with a tally and an explore
// that print the reports written beside them, and a timeline that draws a
// picture whose title is the schedule it was given.
class RefreshPages : public testing::Test
{
  protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "pages_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root_ = templ;
        fs::create_directories(root() / "first-thread");
        fs::create_directories(root() / "docs");
        // Adds its arguments to tally.log, prints the report named after the word that follows
        // --perturb, and exits with the number in tally-WORD.status, or 0 without such a file. A
        // test steers it by writing those files, and tells from the log whether and how it was
        // called.
        write_file(root() / "tally",
                   "#!/bin/sh\n"
                   "dir=$(dirname \"$0\")\n"
                   "echo \"$@\" >> \"$dir/tally.log\"\n"
                   "for a in \"$@\"; do [ \"$prev\" = --perturb ] && p=$a; prev=$a; done\n"
                   "cat \"$dir/tally-$p.json\"\n"
                   "exit $(cat \"$dir/tally-$p.status\" 2>/dev/null || echo 0)\n",
                   true);
        // The same idea for explore: --json selects explore.json, anything else explore.txt, and
        // explore.status sets the exit status. The log holds one line for each call, which lets a
        // test count the explorations.
        write_file(
            root() / "explore",
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "echo \"$@\" >> \"$dir/explore.log\"\n"
            "report=explore.txt; for a in \"$@\"; do [ \"$a\" = --json ] && report=explore.json; done\n"
            "cat \"$dir/$report\"\n"
            "exit $(cat \"$dir/explore.status\" 2>/dev/null || echo 0)\n",
            true);
        // Keeps no log. The schedule it was given ends up in the title of the picture, so a test
        // can read from the file which schedule was drawn.
        write_file(
            root() / "timeline",
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "for a in \"$@\"; do\n"
            "  [ \"$prev\" = --schedule ] && schedule=$a; [ \"$prev\" = --svg ] && svg=$a; prev=$a\n"
            "done\n"
            "echo \"<svg xmlns='http://www.w3.org/2000/svg'><title>$schedule</title></svg>\" > \"$svg\"\n",
            true);
        // The reports of the ordinary case, all expected. A test that needs something else calls
        // exploration or report again, which replaces the file.
        exploration({{"printed", "w1", "expected"}, {"missing", "", "expected"}});
        report("none", "expected");
        report("mix", "expected");
    }

    void TearDown() override { fs::remove_all(root_); }

    // A report as tally --json gives it: the greeting printed in 2 runs of
    // 1000 through a pipe, never through a terminal.
    void report(const std::string &perturb, const std::string &grade)
    {
        // Kept as a complete JSON object because it is used twice: whole inside each outcome, and
        // without its last brace in the list of conditions, where "runs" is added to it.
        const std::string condition = R"({"capture": "pipe", "perturb": ")" + perturb + R"("})";
        const std::string pty = R"({"capture": "pty", "perturb": ")" + perturb + R"("})";
        // kind is passed as JSON text, so a name brings its own quotes and null goes in without
        // any. The backslashes of "stdout" are doubled in the JSON, which makes the decoded value
        // hold the four characters \xE9 and not a raw byte.
        auto outcome = [&](const std::string &cond, const std::string &kind, int count,
                           const std::string &share, const std::string &g) {
            return R"({"condition": )" + cond + R"(, "kind": )" + kind +
                   R"(, "name": "n", "explanation": "e", )" + R"("count": )" + std::to_string(count) +
                   R"(, "share": )" + share + R"(, "grade": ")" + g +
                   R"(", "ending": {"status": 0, "signal": null, "timed_out": false}, "truncated": false, )" +
                   R"("stdout": "Hello\\xE9\\n", "stderr": "", "seed": 7, "replay": "tally first-thread --seed 7"})";
        };
        // A grade other than expected adds one more row for the terminal, with no kind and a count
        // of 1. The not_seen entry has 0.003 for 1000 runs, which the table is expected to show as
        // "< 0.3 %".
        const std::string json =
            R"({"program": "first-thread", "runs": 2000, "seed": 1, "seconds": 4.25, "conditions": [)" +
            condition.substr(0, condition.size() - 1) + R"(, "runs": 1000}, )" +
            pty.substr(0, pty.size() - 1) + R"(, "runs": 1000}], "outcomes": [)" +
            outcome(condition, R"("printed")", 2, "0.002", "expected") + ", " +
            outcome(condition, R"("missing")", 998, "0.998", "expected") + ", " +
            outcome(pty, R"("missing")", 1000, "1.0", "expected") +
            (grade == "expected" ? "" : ", " + outcome(pty, "null", 1, "0.001", grade)) +
            R"(], "not_seen": [{"condition": )" + pty +
            R"(, "kind": "printed", "runs": 1000, "below": 0.003}]})";
        write_file(root() / ("tally-" + perturb + ".json"), json);
    }

    // A report as explore --json gives it: an exhaustive search of 4
    // schedules that reached these outcomes, each with its shortest
    // schedule and grade.
    struct Reached {
        std::string kind, schedule, grade;
    };
    // The order of the list is the order in the report. An empty list gives a search that was
    // complete and reached nothing, which is how a test makes a kind unreachable.
    void exploration(const std::vector<Reached> &outcomes)
    {
        std::string list;
        for (const auto &o : outcomes)
            list += std::string(list.empty() ? "" : ", ") + R"({"kind": ")" + o.kind + R"(", "grade": ")" +
                    o.grade + R"(", "count": 2, "schedule": ")" + o.schedule +
                    R"(", "stdout": "Hello\\n", "stderr": ""})";
        write_file(
            root() / "explore.json",
            R"({"program": "first-thread", "strategy": "exhaustive", "schedules": 4, "complete": true, )"
            R"("seconds": 0.04, "outcomes": [)" +
                list + "]}");
    }

    // The regions come out as 0 outcomes, 1 exploration, 2 timeline printed and 3 timeline
    // missing, the indexes that the tests use. Each argument must be empty or end with a line end,
    // or the end mark would not begin its own line.
    static std::string page_with(const std::string &table, const std::string &printed,
                                 const std::string &missing, const std::string &explored = "")
    {
        return "# first-thread\n\nHand-written text.\n\n<!-- generated: outcomes -n 1000 -->\n" + table +
               "<!-- end generated -->\n\nMore text.\n\n<!-- generated: exploration -->\n" + explored +
               "<!-- end generated -->\n\n<!-- generated: timeline printed -->\n" + printed +
               "<!-- end generated -->\n\n<!-- generated: timeline missing -->\n" + missing +
               "<!-- end generated -->\n\nThe end.\n";
    }

    fs::path page() const { return root() / "first-thread" / "README.md"; }

    runner::Outcome refresh(const std::string &page = "first-thread") const
    {
        runner::Options options;
        options.args = {"--root",     root().string(),
                        "--tally",    (root() / "tally").string(),
                        "--timeline", (root() / "timeline").string(),
                        "--explore",  (root() / "explore").string(),
                        "--examples", (root() / "examples").string(),
                        page};
        options.timeout = std::chrono::milliseconds(30000);
        return runner::run(runner::program_path("refresh-pages"), options);
    }

    const fs::path &root() const { return root_; }

  private:
    fs::path root_;
};

const std::string old_picture = "\n![old](../docs/first-thread-missing.svg)\n\n";

TEST_F(RefreshPages, WritesTheTableTheExplorationAndThePicturesBetweenTheMarksAndLeavesTheRestAsItWas)
{
    // The table, the line and one picture start out with old content and the other picture empty,
    // so both replacing and first filling are covered.
    write_file(page(), page_with("old table\n", "", old_picture, "old line\n"));
    write_file(root() / "docs" / "first-thread-missing.svg", "<svg/>");
    auto outcome = refresh();
    ASSERT_EQ(outcome.status(), "exit 0") << outcome.err;

    const Page after = read_page(page(), "first-thread");
    ASSERT_EQ(after.problem, "");
    ASSERT_EQ(after.regions.size(), 4u);
    const std::string table = after.regions[0].body;
    EXPECT_EQ(table.find("old table"), std::string::npos);
    EXPECT_NE(table.find("| outcome | pipe | terminal | pipe, perturbed | terminal, perturbed |"),
              std::string::npos)
        << table;
    // 2 of 1000 runs through the pipe is a share of 0.002, shown as 0.2 %. On the terminal the
    // kind was never seen, so the bound of the report stands in its cell.
    EXPECT_NE(table.find("| `printed`: greeting printed | 0.2 % | not seen (< 0.3 %) |"), std::string::npos)
        << table;
    EXPECT_NE(table.find("| `missing`: greeting missing | 99.8 % | 100 % |"), std::string::npos) << table;
    EXPECT_NE(table.find("1000 runs"), std::string::npos) << "the table does not say how many runs";
    EXPECT_NE(table.find("processors"), std::string::npos) << "the table does not say on what machine";
    EXPECT_EQ(table_ids(table), (std::vector<std::string>{"printed", "missing"}));

    const std::string log = read_file(root() / "tally.log");
    // The -n 1000 comes from the region's mark, which shows that the options on the page are
    // handed on to tally.
    EXPECT_NE(log.find("first-thread -n 1000 --capture all --perturb none"), std::string::npos) << log;
    EXPECT_NE(log.find("--perturb mix"), std::string::npos) << log;
    EXPECT_NE(log.find("--json"), std::string::npos) << log;

    // One exploration, for the line and both pictures.
    EXPECT_EQ(read_file(root() / "explore.log"), "first-thread --json\n");
    const std::string line = after.regions[1].body;
    EXPECT_NE(line.find("An exhaustive exploration of every order of its thread calls (4 schedules) reaches "
                        "exactly these outcomes: `printed` and `missing`"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("`explore first-thread`"), std::string::npos) << line;

    // Each picture is drawn from the shortest schedule that gives its kind,
    // and its caption gives the command that draws it again.
    EXPECT_NE(after.regions[2].body.find("](../docs/first-thread-printed.svg)"), std::string::npos)
        << after.regions[2].body;
    EXPECT_NE(after.regions[2].body.find("Drawn by `timeline first-thread --schedule w1`"), std::string::npos)
        << after.regions[2].body;
    // An empty schedule has to appear as '' in the caption. Left out, the command would take the
    // next word for the schedule when a reader copies it.
    EXPECT_NE(after.regions[3].body.find("Drawn by `timeline first-thread --schedule ''`"), std::string::npos)
        << after.regions[3].body;
    EXPECT_NE(read_file(root() / "docs" / "first-thread-printed.svg").find("<title>w1</title>"),
              std::string::npos);
    EXPECT_NE(read_file(root() / "docs" / "first-thread-missing.svg").find("<title></title>"),
              std::string::npos);

    // Everything outside the regions is as it was.
    const std::string text = read_file(page());
    // The pieces of the page around and between the regions, marks included. Only the two bodies
    // of the pictures and the two texts lie between them.
    for (const char *part : {"# first-thread\n\nHand-written text.\n\n<!-- generated: outcomes -n 1000 -->\n",
                             "<!-- end generated -->\n\nMore text.\n\n<!-- generated: exploration -->\n",
                             "<!-- end generated -->\n\n<!-- generated: timeline printed -->\n",
                             "<!-- end generated -->\n\nThe end.\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    for (const auto &entry : fs::directory_iterator(root() / "docs"))
        EXPECT_EQ(entry.path().filename().string().rfind('.', 0), std::string::npos)
            << "a temporary file left in docs/: " << entry.path();
}

TEST_F(RefreshPages, KeepsThePictureItHadWhenNoScheduleGivesItsKindAndSaysSo)
{
    write_file(page(), page_with("", "", old_picture));
    write_file(root() / "docs" / "first-thread-missing.svg", "<svg/>");
    // Nothing reached, so neither picture can be drawn: one region has an old picture to keep and
    // the other has none.
    exploration({});
    auto outcome = refresh();
    // A kind that no schedule gives is not treated as an error. The message on standard error is
    // the only sign of it, which is why it is checked too.
    ASSERT_EQ(outcome.status(), "exit 0") << outcome.err;
    EXPECT_NE(outcome.err.find("no schedule that explore first-thread tried gives missing"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("kept docs/first-thread-missing.svg"), std::string::npos) << outcome.err;

    const Page after = read_page(page(), "first-thread");
    ASSERT_EQ(after.regions.size(), 4u);
    EXPECT_EQ(after.regions[3].body, old_picture) << "the region of a kept picture changed";
    EXPECT_EQ(read_file(root() / "docs" / "first-thread-missing.svg"), "<svg/>")
        << "the kept picture changed";
    // A region that had no picture says that there is none.
    EXPECT_NE(after.regions[2].body.find("No picture yet"), std::string::npos) << after.regions[2].body;
    EXPECT_FALSE(fs::exists(root() / "docs" / "first-thread-printed.svg"));
}

TEST_F(RefreshPages, KeepsTheTableOrTheLineWhenTallyOrExploreFindsARunThatNoAllowedOutcomeExplains)
{
    write_file(page(), page_with("old table\n", "", "", "old line\n"));
    report("mix", "UNEXPECTED");
    // Only the run with --perturb mix ends with 1; the one with none still succeeds. One bad half
    // must be enough to keep the whole table as it was.
    write_file(root() / "tally-mix.status", "1\n");
    // The refused schedule stands beside an allowed one, so the test can see that the line is kept
    // while the picture of the allowed kind is still drawn.
    exploration({{"printed", "w1", "expected"}, {"null", "w1 main", "UNEXPECTED"}});
    write_file(root() / "explore.status", "1\n");
    auto outcome = refresh();
    EXPECT_EQ(outcome.status(), "exit 1") << outcome.err;
    EXPECT_NE(outcome.err.find("tally first-thread --seed 7"), std::string::npos)
        << "the unexplained run is not shown with the way to repeat it: " << outcome.err;
    EXPECT_NE(outcome.err.find("the shortest 'w1 main'"), std::string::npos)
        << "the unexplained schedule is not shown: " << outcome.err;
    const Page after = read_page(page(), "first-thread");
    ASSERT_EQ(after.regions.size(), 4u);
    EXPECT_EQ(after.regions[0].body, "old table\n");
    EXPECT_EQ(after.regions[1].body, "old line\n");
    // The schedules of allowed outcomes still draw their pictures.
    EXPECT_TRUE(fs::exists(root() / "docs" / "first-thread-printed.svg"));
}

TEST_F(RefreshPages, WritesTheReportsAndPicturesOfTheExamplesOnThePageForOnesOwnProgram)
{
    // explore's report as text names the example and the timeline beside
    // explore by their paths; as JSON, a deadlock among the outcomes.
    const std::string examples = (root() / "examples").string();
    write_file(root() / "explore.txt", "explore: " + examples +
                                           "/lock-order (ungraded), 4 at a time\n\n      3  deadlock\n" +
                                           "    timeline  " + root().string() +
                                           "/timeline --schedule 'main w1' " + examples + "/lock-order\n");
    write_file(
        root() / "explore.json",
        R"({"outcomes": [{"grade": "ungraded", "schedule": ""}, )"
        R"({"grade": "deadlock", "schedule": "main w1"}, {"grade": "deadlock", "schedule": "w1*3"}]})");
    write_file(root() / "explore.status", "1\n");
    const fs::path own = root() / "docs" / "your-own-program.md";
    const std::string before =
        "# Your own program\n\nText.\n\n<!-- generated: example-explore lock-order -->\n"
        "old report\n<!-- end generated -->\n\nMore.\n\n"
        "<!-- generated: example-timeline lock-order deadlock -->\n"
        "<!-- end generated -->\n\n<!-- generated: example-timeline lock-order stall -->\n"
        "kept\n<!-- end generated -->\n\nThe end.\n";
    // Three regions: one to replace, one to fill, and one for a grade that the report does not
    // have.
    write_file(own, before);
    auto outcome = refresh("your-own-program");
    // No schedule is graded stall: that region is kept, and said so.
    EXPECT_EQ(outcome.status(), "exit 2") << outcome.err;
    EXPECT_NE(outcome.err.find("graded stall"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(root() / "tally.log")) << "the page for one's own program needs no tally";

    const Page after = read_page(own, "");
    ASSERT_EQ(after.problem, "");
    ASSERT_EQ(after.regions.size(), 3u);
    // Compared whole, since here the form matters: the command line put in front, the fence around
    // it, and the paths of the temporary folder turned into those of a release build.
    EXPECT_EQ(after.regions[0].body,
              "\n```text\n$ build/release/bin/explore build/release/bin/examples/lock-order\n"
              "explore: build/release/bin/examples/lock-order (ungraded), 4 at a time\n\n      3  deadlock\n"
              "    timeline  build/release/bin/timeline --schedule 'main w1' "
              "build/release/bin/examples/lock-order\n"
              "```\n\n");
    // The first schedule graded deadlock, which explore lists shortest first.
    EXPECT_NE(after.regions[1].body.find("](lock-order-deadlock.svg)"), std::string::npos)
        << after.regions[1].body;
    EXPECT_NE(
        after.regions[1].body.find(
            "`build/release/bin/timeline --schedule 'main w1' -- build/release/bin/examples/lock-order`"),
        std::string::npos)
        << after.regions[1].body;
    EXPECT_NE(read_file(root() / "docs" / "lock-order-deadlock.svg").find("<title>main w1</title>"),
              std::string::npos);
    EXPECT_EQ(after.regions[2].body, "kept\n");
    const std::string text = read_file(own);
    for (const char *part :
         {"# Your own program\n\nText.\n\n<!-- generated: example-explore lock-order -->\n",
          "<!-- end generated -->\n\nMore.\n\n", "<!-- end generated -->\n\nThe end.\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    // The three regions together cost two calls, in this order. A third line in the log would mean
    // that the two pictures were explored for separately.
    EXPECT_EQ(read_file(root() / "explore.log"),
              examples + "/lock-order\n--json " + examples + "/lock-order\n")
        << "one exploration as text and one as JSON, for every region of the example";
}

TEST_F(RefreshPages, RefusesAPageWhoseRegionIsNeverClosedAndLeavesItAlone)
{
    const std::string broken = "# first-thread\n\n<!-- generated: outcomes -->\nno end\n";
    write_file(page(), broken);
    auto outcome = refresh();
    EXPECT_EQ(outcome.status(), "exit 2");
    EXPECT_NE(outcome.err.find("never closed"), std::string::npos) << outcome.err;
    EXPECT_EQ(read_file(page()), broken);
    EXPECT_FALSE(fs::exists(root() / "tally.log")) << "tally ran for a page that cannot be written";
    EXPECT_FALSE(fs::exists(root() / "explore.log")) << "explore ran for a page that cannot be written";
}

} // namespace
