// The timeline as an SVG picture, for pages and slides: the lanes of the
// terminal view drawn with lines, marks and arrows. It is self-contained:
// no script, no external file or font, a background of its own so that it
// reads on a dark page too.
#pragma once

#include "view.h"

#include <string>

namespace svg
{

std::string render(const view::View &view, const std::string &title, const std::string &status);

} // namespace svg
