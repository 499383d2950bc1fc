// Runs a built program as a child process and captures how it ended.
//
// The child gets the bytes of Options::input as its standard input (by
// default none: /dev/null), its standard output through a pipe, a
// pseudo-terminal or a regular file (chosen per run), and its standard
// error through a pipe of its own. It runs in a session of its own,
// with no signal blocked and every signal's handling at its default, so a
// timeout can kill it with everything it started. A run ends when the
// program's own process has ended: whatever it left running in its process
// group is then killed, and, once reap_leftovers() has been called, so is
// whatever it left elsewhere.
//
// The child is started as posix_spawn does, sharing the parent's memory
// until it calls execve: unlike fork, that costs the same however many
// threads and however much memory the parent has.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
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

// A request to stop runs early, such as on Ctrl-C. request() may be called
// from a signal handler; a run that sees it kills its child at once.
class Stop
{
  public:
    Stop();
    Stop(const Stop &) = delete;
    Stop &operator=(const Stop &) = delete;
    ~Stop();

    void request() noexcept; // async-signal-safe
    bool requested() const noexcept { return requested_.load(); }
    // Readable once requested, for a poll that waits on it.
    int fd() const noexcept { return fd_; }

  private:
    int fd_ = -1;
    std::atomic<bool> requested_{false};
};

struct Options {
    std::vector<std::string> args;          // arguments after argv[0]
    std::map<std::string, std::string> env; // added to (or replacing) the inherited environment
    std::vector<std::string> unset_env;     // removed from the inherited environment
    std::vector<Limit> limits;              // set in the child before exec
    std::vector<int> cpus;                  // non-empty: the child may run only on these processors
    Capture capture = Capture::Pipe;
    std::chrono::milliseconds timeout{10000}; // from the child's execve; then its session is killed
    // Bytes kept of each stream, 0 for all. What the program writes beyond
    // them is read and thrown away (a file capture's is cut out of the
    // file as it grows), and the outcome is marked truncated.
    size_t max_output = 0;
    const Stop *stop = nullptr; // when requested, the run is killed and marked interrupted
    // Non-empty: a variable added to the child's environment that names, as
    // "fd:N", a pipe on which a library preloaded into the child can answer
    // that it was loaded (the probe does, as it starts); Outcome::answered
    // then says whether anything was written there.
    std::string handshake;
    // The bytes that the child reads on its standard input, from a file of
    // its own in memory that holds them from the start; empty: /dev/null.
    std::string input;
};

struct Outcome {
    std::string out;       // standard output, as bytes
    std::string err;       // standard error, as bytes
    bool exited = false;   // ended by exit or return: code is valid
    int code = -1;         // exit status, 0 to 255
    bool signaled = false; // ended by a signal: signal is valid
    int signal = 0;
    bool timed_out = false;                  // killed by the runner after the timeout
    bool interrupted = false;                // killed by the runner on a Stop request
    bool truncated = false;                  // a stream wrote more than Options::max_output
    size_t out_written = 0;                  // bytes written to standard output, kept or not
    size_t err_written = 0;                  // and to standard error
    bool answered = false;                   // with Options::handshake: the child answered
    char answer = 0;                         // and the byte it answered with
    std::chrono::nanoseconds wall{0};        // from the child's execve to its reaping
    std::chrono::nanoseconds before_exec{0}; // from fork to the child's execve
    std::chrono::microseconds user{0};       // CPU time the child spent in user mode
    std::chrono::microseconds system{0};     // and in the kernel
    long max_rss_kb = 0;                     // the child's largest resident set, in KiB
    // Set by a client that ran the program on a virtual clock (the probe's
    // controlled scheduler): the run's length on that clock, beside its
    // real wall time.
    std::optional<std::chrono::nanoseconds> virtual_duration;

    double wall_ms() const { return std::chrono::duration<double, std::milli>(wall).count(); }
    // The run's length as the program saw it: its virtual duration when it
    // has one, else its wall time. A judge that bounds a run's time reads
    // this.
    double program_ms() const
    {
        return std::chrono::duration<double, std::milli>(virtual_duration.value_or(wall)).count();
    }
    // "exit 0", "signal 11 (Segmentation fault)", "timed out", for messages.
    std::string status() const;
};

// Runs program (a path) with the given options. Throws std::runtime_error
// when the child cannot be set up at all; a program that fails to exec
// shows as exit status 127 with the reason on standard error.
Outcome run(const std::string &program, const Options &options = {});

// Calls task(0), task(1), ... task(count - 1) on up to parallel threads of
// its own; each thread takes the next index as soon as it is free. Once
// stop is requested no further index is handed out. An exception from a
// task stops the handing out too, and is thrown again from here once every
// thread has finished.
void in_parallel(int count, int parallel, const std::function<void(int)> &task, const Stop *stop = nullptr);

// options with the token "{run}" in its environment values replaced by
// index (a seed per run, say).
Options for_run(const Options &options, int index);

// Runs the same program count times, up to parallel runs at a time, and
// returns the outcomes in order of index, each run with for_run(options,
// index).
std::vector<Outcome> run_many(const std::string &program, const Options &options, int count,
                              int parallel = 8);

// Makes this process the reaper of every process that its runs leave
// behind (a child subreaper), so that none is left running: when a run
// ends, every process that it left outside its process group is killed
// too, as soon as it has left no live run's session. Call it once, before
// the first run, in a process that starts no children of its own other
// than through this runner.
void reap_leftovers();

// Kills and reaps every process left behind by runs that have ended. A
// tool calls it before it exits; with reap_leftovers(), runs do it as they
// end.
void sweep_leftovers();

// One spinning process pinned to each processor that this process may use,
// as long as the object lives, so that the programs run starved. Each runs
// in a session of its own, as every run does: where the scheduler shares
// the processors fairly between sessions (autogroups), spinning threads in
// the caller's session would take time from the caller alone.
class Spinners
{
  public:
    Spinners();
    Spinners(const Spinners &) = delete;
    Spinners &operator=(const Spinners &) = delete;
    ~Spinners();
    size_t size() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

// The processors that this process may run on.
std::vector<int> available_cpus();

// The folder that holds the running executable. The programs and the
// tools lie there, in the build tree as after an installation.
std::string own_dir();
// Paths of the built programs and of the probe library, found from
// own_dir().
std::string program_path(const std::string &name);
std::string probe_path();

// Whether path is a regular file that this process may execute.
bool executable_file(const std::string &path);
// Finds a command as a shell does: a name with a slash is that path; any
// other name is looked up in the folders of PATH, in order. Returns the
// path, or throws std::invalid_argument with what is wrong: "NAME: No
// such file or directory", "NAME: not an executable file" or "NAME: no
// such command on PATH".
std::string find_command(const std::string &name);

// One word per argument, quoted for a POSIX shell where it needs it.
std::string shell_words(const std::vector<std::string> &words);

// The text that strerror and perror give for an errno value. Unlike
// strerror it is safe to call while other threads run.
std::string error_text(int error);

// Escapes control bytes and bytes above 0x7E, so outputs can be shown in a
// failure message: "Hello\n" shows as "Hello\\n".
std::string visible(const std::string &bytes);

} // namespace runner
