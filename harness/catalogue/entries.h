// The catalogue's entry of each program, one function per program, each
// defined in a file of its own: harness/catalogue/first_thread.cpp, ...
// For the catalogue's own files.
#pragma once

#include "harness/catalogue.h"

namespace catalogue::entries
{

#define PROGRAM(entry) Program entry();
#include "harness/catalogue/list.h"
#undef PROGRAM

} // namespace catalogue::entries
