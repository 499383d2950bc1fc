// The pictures of the pages, as a reader's browser gets them: every Mermaid
// block of the pages rendered by mermaid-cli in a real Chromium, and every
// SVG picture in docs/ read by an XML parser.
//
// mermaid-cli is the copy that .ci/run installs under build/, or the one
// that MMDC names; Chromium and xmllint are found on PATH. A missing one
// fails the check: it exists only to run them.

#include "cases.h"
#include "harness/catalogue.h"
#include "harness/runner.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

const fs::path source_dir = SOURCE_DIR;

using cases::read_file;

// The first executable of these names on PATH, or empty.
std::string on_path(const std::vector<std::string> &names)
{
    const char *path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): no thread sets the environment
    std::istringstream dirs(path == nullptr ? "" : path);
    std::vector<std::string> folders;
    for (std::string dir; std::getline(dirs, dir, ':');)
        folders.push_back(dir);
    for (const auto &name : names)
        for (const auto &dir : folders) {
            std::string candidate = dir + "/" + name;
            if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
    return {};
}

struct Diagram {
    std::string text;
    size_t line; // of the opening fence
};

std::vector<Diagram> mermaid_blocks(const fs::path &page)
{
    std::vector<Diagram> diagrams;
    std::istringstream in(read_file(page));
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        number++;
        if (line.find("```mermaid") == std::string::npos)
            continue;
        Diagram diagram{{}, number};
        for (std::string body; std::getline(in, body);) {
            number++;
            if (body.find("```") != std::string::npos)
                break;
            diagram.text += body + "\n";
        }
        diagrams.push_back(diagram);
    }
    return diagrams;
}

std::vector<std::string> pages()
{
    std::vector<std::string> names = {"README.md"};
    for (const auto &program : catalogue::programs())
        names.push_back(program.name + "/README.md");
    return names;
}

// mermaid-cli with a puppeteer configuration that names this machine's
// Chromium, and a folder for the files it reads and writes.
class Renderer : public testing::Test
{
  protected:
    void SetUp() override
    {
        const char *mmdc =
            std::getenv("MMDC"); // NOLINT(concurrency-mt-unsafe): read before any thread starts
        mmdc_ = mmdc != nullptr && *mmdc != '\0' ? mmdc : MERMAID_CLI;
        ASSERT_EQ(access(mmdc_.c_str(), X_OK), 0)
            << mmdc_ << " cannot be run: .ci/run installs mermaid-cli there, or MMDC names another";
        const std::string chromium = on_path({"chromium", "chromium-browser"});
        ASSERT_FALSE(chromium.empty()) << "no chromium on PATH (Debian's package chromium)";

        std::string dir = (fs::temp_directory_path() / "diagrams_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
        // Chromium's sandbox cannot start as root; anyone else keeps it.
        const std::string args = geteuid() == 0 ? R"(["--no-sandbox"])" : "[]";
        std::ofstream(dir_ / "puppeteer.json")
            << R"({"executablePath": ")" << chromium << R"(", "args": )" << args << "}\n";
    }

    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Renders one diagram; the SVG that mermaid-cli wrote, or empty with
    // what went wrong in why.
    std::string render(const Diagram &diagram, const std::string &name, std::string &why) const
    {
        const fs::path input = dir_ / (name + ".mmd");
        const fs::path output = dir_ / (name + ".svg");
        std::ofstream(input) << diagram.text;
        runner::Options options;
        options.args = {"--quiet",      "--puppeteerConfigFile", (dir_ / "puppeteer.json").string(),
                        "--input",      input.string(),          "--output",
                        output.string()};
        options.timeout = std::chrono::milliseconds(120000);
        auto outcome = runner::run(mmdc_, options);
        if (outcome.status() != "exit 0") {
            // The parser's message, without the browser's stack trace.
            std::string message = outcome.err.substr(0, outcome.err.find("\n    at "));
            why = "mermaid-cli ended with " + outcome.status() + ":\n" + message;
            return {};
        }
        return read_file(output);
    }

  private:
    std::string mmdc_;
    fs::path dir_;
};

class Diagrams : public Renderer, public testing::WithParamInterface<std::string>
{
};

TEST_P(Diagrams, EveryMermaidBlockRendersAsASequenceDiagramInChromium)
{
    const fs::path page = source_dir / GetParam();
    const auto diagrams = mermaid_blocks(page);
    if (diagrams.empty()) {
        EXPECT_EQ(GetParam(), "README.md") << "a program's page without its diagram";
        GTEST_SKIP() << GetParam() << " has no diagram";
    }
    for (size_t i = 0; i < diagrams.size(); i++) {
        SCOPED_TRACE(page.string() + ":" + std::to_string(diagrams[i].line));
        std::string why;
        const std::string svg = render(diagrams[i], "diagram" + std::to_string(i), why);
        ASSERT_EQ(why, "");
        EXPECT_EQ(svg.rfind("<svg", 0), 0u) << "mermaid-cli wrote no SVG";
        EXPECT_NE(svg.find("aria-roledescription=\"sequence\""), std::string::npos)
            << "the diagram did not render as a sequence diagram";
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, Diagrams, testing::ValuesIn(pages()), [](const auto &info) {
    std::string name = fs::path(info.param).parent_path().string();
    return name.empty() ? std::string("top") : std::regex_replace(name, std::regex("-"), "_");
});

// A broken diagram must fail, or the check above could pass on anything.
TEST_F(Renderer, ABrokenDiagramIsRefused)
{
    std::string why;
    render({"sequenceDiagram\n    participant A\n    A->>: nobody\n", 1}, "broken", why);
    EXPECT_NE(why, "") << "mermaid-cli rendered a diagram that has a message to nobody";
}

TEST(Pictures, EverySvgPictureInDocsParsesAsXml)
{
    const std::string xmllint = on_path({"xmllint"});
    ASSERT_FALSE(xmllint.empty()) << "no xmllint on PATH (Debian's package libxml2-utils)";
    const fs::path docs = source_dir / "docs";
    int pictures = 0;
    if (fs::exists(docs))
        for (const auto &entry : fs::directory_iterator(docs)) {
            if (entry.path().extension() != ".svg")
                continue;
            pictures++;
            SCOPED_TRACE(entry.path().string());
            runner::Options options;
            options.args = {"--noout", entry.path().string()};
            auto outcome = runner::run(xmllint, options);
            EXPECT_EQ(outcome.status(), "exit 0") << outcome.err;
            EXPECT_NE(read_file(entry.path()).find("<svg"), std::string::npos) << "no svg element";
        }
    if (pictures == 0)
        GTEST_SKIP() << "no pictures in docs/ yet: the docs target makes them";
}

} // namespace
