// Capturing a child's output: the channels that carry its standard output
// (a pipe, a pseudo-terminal or a file) and standard error, and reading
// what came through them, up to a limit of bytes kept.
#pragma once

#include "harness/runner.h"
#include "harness/runner/system.h"

#include <chrono>
#include <string>

namespace runner::detail
{

struct Channel {
    Fd read_end;  // kept by the parent
    Fd write_end; // given to the child
    Fd keeper;    // a terminal only: the parent's own, non-blocking, open of the child's side
};

Channel make_pipe();
// A channel for standard output as capture says.
Channel make_channel(Capture capture);

// Keeps n bytes from p in into, up to limit bytes in all (0: no limit),
// and counts them in written, kept or not.
void keep(std::string &into, size_t &written, const char *p, size_t n, size_t limit, bool &truncated);

// Reads what is available; returns false at end of stream.
bool drain(int fd, std::string &into, size_t &written, size_t limit, bool &truncated);

// Reads what is left of a terminal's output once the child has ended.
void finish_pty(int master, int keeper, std::string &into, size_t &written, size_t limit, bool &truncated);

// How often a file capture is trimmed while the program runs.
inline constexpr std::chrono::milliseconds trim_every{20};

// Cuts what lies beyond the kept bytes out of a file capture.
void trim_file(int fd, size_t limit);
// Reads a file capture back once the child has ended.
void read_file(int fd, std::string &into, size_t &written, size_t limit, bool &truncated);

} // namespace runner::detail
