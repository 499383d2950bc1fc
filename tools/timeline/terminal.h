// The terminal view: the lanes side by side, time running down.
#pragma once

#include "view.h"

#include <string>

namespace terminal
{

struct Options {
    bool ascii = false;   // plain ASCII in place of box-drawing characters
    bool colour = false;  // ANSI colours
    size_t columns = 120; // the width to fit the lanes into, where they can
};

std::string render(const view::View &view, const Options &options);

} // namespace terminal
