/*
 * Fills in the JSON pieces that reports have in common. Absent values are written as null instead
 * of being left out, so a reader finds the same keys in each row.
 */
#include "report_json.h"

namespace common
{

void put_program(Json &top, const std::vector<std::string> &command, const catalogue::Program *graded)
{
    top["program"] = command.empty() ? "" : command[0];
    // {"prog", "a", "b"} gives the arguments ["a", "b"]; an empty command skips nothing, since
    // stepping past its end would be undefined.
    top["arguments"] =
        Json(std::vector<std::string>(command.begin() + (command.empty() ? 0 : 1), command.end()));
    top["graded_as"] = graded != nullptr ? Json(graded->name) : Json(nullptr);
}

void put_kind(Json &row, const catalogue::Kind *kind)
{
    row["kind"] = kind != nullptr ? Json(kind->id) : Json(nullptr);
    row["name"] = kind != nullptr ? Json(kind->name) : Json(nullptr);
    row["explanation"] = kind != nullptr ? Json(kind->explanation) : Json(nullptr);
}

Json ending_json(const Ending &ending, bool with_endless)
{
    Json json = {{"status", ending.status ? Json(*ending.status) : Json(nullptr)},
                 {"signal", ending.signal ? Json(*ending.signal) : Json(nullptr)},
                 {"timed_out", ending.timed_out}};
    // Left out, not set to false, where a run cannot end that way.
    if (with_endless)
        json["endless"] = ending.endless;
    return json;
}

} // namespace common
