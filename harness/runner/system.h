// What the runner's parts share: the clock that times runs, a file
// descriptor that closes itself, and the error thrown when a system call
// fails. For the runner's own files only; clients include harness/runner.h.
#pragma once

#include "harness/runner.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace runner::detail
{

using Clock = std::chrono::steady_clock;

// Throws std::runtime_error "runner: WHAT: <errno's text>".
[[noreturn]] inline void fail(const std::string &what)
{
    const int error = errno; // before anything else can change it
    throw std::runtime_error("runner: " + what + ": " + error_text(error));
}

// A file descriptor that closes itself.
class Fd
{
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace runner::detail
