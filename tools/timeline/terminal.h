// The terminal view: the lanes side by side, time running down.
#pragma once

#include "view.h"

#include <cstdio>

namespace terminal
{

struct Options {
    bool ascii = false;   // plain ASCII in place of box-drawing characters
    bool colour = false;  // ANSI colours
    size_t columns = 120; // the width to fit the lanes into, where they can
};

// Writes the view to out a line at a time, so that a view of many lanes and
// rows is never held whole as text.
void render(const view::View &view, const Options &options, std::FILE *out);

} // namespace terminal
