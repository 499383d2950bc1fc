// The places in memory that a run's recorded accesses touched, named as a
// reader of the program knows them: a global variable by its symbol, read
// from the executable's symbol table ("counter", "table+8"), an address in
// the heap by its distance from the heap's start ("heap+0x2a0"), anything
// else by its address.
#pragma once

#include "harness/recording.h"

#include <cstdint>
#include <string>
#include <vector>

namespace places
{

// A data object of the executable, as its symbol table gives it: its
// value is the address before the program is moved to where it is loaded.
struct Symbol {
    uint64_t value = 0;
    uint64_t size = 0;
    std::string name;
};

// The executable's data objects (.symtab, else .dynsym); none when the
// file is no 64-bit ELF file or cannot be read.
std::vector<Symbol> data_objects(const std::string &path);

// Where the program and its heap were in the run.
struct Layout {
    std::vector<Symbol> symbols;
    uint64_t bias = 0; // what the symbols' values were moved by
    uint64_t heap = 0; // the heap's start; 0 when unknown
};

// The name of the byte at address.
std::string name_of(const Layout &layout, uint64_t address);

// Gives each access event of the timeline a field "place", its name, read
// from the executable at path and the record's begin line.
void name_accesses(recording::Timeline &timeline, const std::string &path);

// An access event as a row says it: "reads counter = 0", "writes
// heap+0x2a0 = 7", "updates total: 1 -> 2 (atomic)".
std::string access_text(const recording::Event &e, bool ascii);

} // namespace places
