#include "tool_client.h"

#include <gtest/gtest.h>

namespace tool_client
{

runner::Outcome run_tool(const std::string &tool, const std::vector<std::string> &args,
                         std::chrono::milliseconds timeout, runner::Options options)
{
    options.args = args;
    options.timeout = timeout;
    return runner::run(runner::program_path(tool), options);
}

nlohmann::json json_of(const runner::Outcome &o)
{
    try {
        return nlohmann::json::parse(o.out);
    } catch (const nlohmann::json::exception &e) {
        ADD_FAILURE() << "not JSON (" << e.what() << "): " << o.out << "\nstderr: " << o.err;
        return nlohmann::json::object();
    }
}

std::set<std::string> outputs_of(const nlohmann::json &report)
{
    std::set<std::string> outputs;
    for (const auto &row : report["outcomes"])
        outputs.insert(row["stdout"].get<std::string>());
    return outputs;
}

} // namespace tool_client
