// Runs a built program as a child process and captures how it ended.
//
// The child gets /dev/null as standard input, its standard output through a
// pipe, a pseudo-terminal or a regular file (chosen per run), and its
// standard error through a pipe of its own. It runs in a session of its own,
// so a timeout can kill it with everything it started.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace runner
{

enum class Capture { Pipe, Pty, File };

const char *to_string(Capture capture);
std::ostream &operator<<(std::ostream &os, Capture capture); // lets tests print it

// Every way of capturing standard output, for tests that try them all.
inline constexpr Capture all_captures[] = {Capture::Pipe, Capture::Pty, Capture::File};

struct Limit {
    int resource; // RLIMIT_STACK, RLIMIT_AS, ...
    rlim_t value; // set as both the soft and the hard limit
};

// A stack limit that no thread's stack fits: glibc sizes the default thread
// stack from it when the program starts, so every pthread_create in the
// child fails for real, with EAGAIN.
inline const Limit no_room_for_threads{RLIMIT_STACK, rlim_t{1} << 40};

struct Options {
    std::vector<std::string> args;          // arguments after argv[0]
    std::map<std::string, std::string> env; // added to (or replacing) the inherited environment
    std::vector<std::string> unset_env;     // removed from the inherited environment
    std::vector<Limit> limits;              // set in the child before exec
    std::vector<int> cpus;                  // non-empty: the child may run only on these processors
    Capture capture = Capture::Pipe;
    std::chrono::milliseconds timeout{10000}; // then the child's session is killed
};

struct Outcome {
    std::string out;       // standard output, as bytes
    std::string err;       // standard error, as bytes
    bool exited = false;   // ended by exit or return: code is valid
    int code = -1;         // exit status, 0 to 255
    bool signaled = false; // ended by a signal: signal is valid
    int signal = 0;
    bool timed_out = false;                  // killed by the runner after the timeout
    std::chrono::nanoseconds wall{0};        // from the child's execve to its reaping
    std::chrono::nanoseconds before_exec{0}; // from fork to the child's execve
    std::chrono::microseconds user{0};       // CPU time the child spent in user mode
    std::chrono::microseconds system{0};     // and in the kernel

    double wall_ms() const { return std::chrono::duration<double, std::milli>(wall).count(); }
    // "exit 0", "signal 11 (Segmentation fault)", "timed out", for messages.
    std::string status() const;
};

// Runs program (a path) with the given options. Throws std::runtime_error
// when the child cannot be set up at all; a program that fails to exec
// shows as exit status 127 with the reason on standard error.
Outcome run(const std::string &program, const Options &options = {});

// Runs the same program count times, up to parallel runs at a time, and
// returns the outcomes in order of start. Options::env may hold the token
// "{run}", replaced by the run's index (a seed per run, say).
std::vector<Outcome> run_many(const std::string &program, const Options &options, int count,
                              int parallel = 8);

// The folder that holds the running executable. The programs and the
// tools lie there, in the build tree as after an installation.
std::string own_dir();
// Paths of the built programs and of the probe library, found from
// own_dir().
std::string program_path(const std::string &name);
std::string probe_path();

// The text that strerror and perror give for an errno value. Unlike
// strerror it is safe to call while other threads run.
std::string error_text(int error);

// Escapes control bytes and bytes above 0x7E, so outputs can be shown in a
// failure message: "Hello\n" shows as "Hello\\n".
std::string visible(const std::string &bytes);

} // namespace runner
