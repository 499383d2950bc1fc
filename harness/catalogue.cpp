// The catalogue of the programs. Each program's kinds and the judge of its
// normal runs are in a file of its own, harness/catalogue/NAME.cpp, which
// gives its entry; harness/catalogue/list.h lists them in order.

#include "harness/catalogue.h"

#include "harness/catalogue/entries.h"

#include <stdexcept>

namespace catalogue
{

const char *to_string(Cost cost)
{
    switch (cost) {
    case Cost::Quick:
        return "quick";
    case Cost::Sleeps:
        return "sleeps";
    case Cost::Computes:
        return "computes";
    }
    return "?";
}

const Kind *Program::kind(const std::string &id) const
{
    for (const auto &k : kinds)
        if (k.id == id)
            return &k;
    return nullptr;
}

std::vector<std::string> Program::must_show() const
{
    std::vector<std::string> ids;
    for (const auto &k : kinds)
        if (k.must_show)
            ids.push_back(k.id);
    return ids;
}

const std::vector<Program> &programs()
{
    static const std::vector<Program> all = {
#define PROGRAM(entry) entries::entry(),
#include "harness/catalogue/list.h"
#undef PROGRAM
    };
    return all;
}

const Program *find(const std::string &name)
{
    for (const auto &p : programs())
        if (p.name == name)
            return &p;
    return nullptr;
}

const Program &get(const std::string &name)
{
    const Program *p = find(name);
    if (p == nullptr)
        throw std::out_of_range("no program named " + name + " in the catalogue");
    return *p;
}

} // namespace catalogue
