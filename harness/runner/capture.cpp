#include "harness/runner/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <stdexcept>

namespace runner
{

namespace detail
{

namespace
{

// A pseudo-terminal in raw mode, so the bytes that the child writes reach
// the parent unchanged (no "\n" to "\r\n" translation) while the child's
// standard output still is a terminal.
Channel make_pty()
{
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0)
        fail("posix_openpt");
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)
        fail("grantpt");
    char name[128];
    if (ptsname_r(master.get(), name, sizeof name) != 0)
        fail("ptsname_r");
    Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0)
        fail("open pty");
    termios tio{};
    if (tcgetattr(slave.get(), &tio) != 0)
        fail("tcgetattr");
    cfmakeraw(&tio);
    if (tcsetattr(slave.get(), TCSANOW, &tio) != 0)
        fail("tcsetattr");
    // A second open, not a dup: its O_NONBLOCK must not reach the child.
    Fd keeper(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (keeper.get() < 0)
        fail("open pty");
    return {std::move(master), std::move(slave), std::move(keeper)};
}

// An unlinked temporary file: the child writes it, the parent reads it back.
Channel make_file()
{
    const char *dir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): nothing here sets it
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/runner-out-XXXXXX";
    Fd fd(mkostemp(path.data(), O_CLOEXEC));
    if (fd.get() < 0)
        fail("mkostemp");
    ::unlink(path.c_str());
    Fd other(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (other.get() < 0)
        fail("fcntl F_DUPFD_CLOEXEC");
    return {std::move(fd), std::move(other), Fd()};
}

constexpr off_t file_block = 4096;

} // namespace

Channel make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe2");
    return {Fd(fds[0]), Fd(fds[1]), Fd()};
}

Channel make_channel(Capture capture)
{
    switch (capture) {
    case Capture::Pty:
        return make_pty();
    case Capture::File:
        return make_file();
    case Capture::Pipe:
        break;
    }
    return make_pipe();
}

// Keeps n bytes from p in into, up to limit bytes in all (0: no limit),
// and counts them in written, kept or not.
void keep(std::string &into, size_t &written, const char *p, size_t n, size_t limit, bool &truncated)
{
    written += n;
    if (limit == 0) {
        into.append(p, n);
        return;
    }
    const size_t room = limit > into.size() ? limit - into.size() : 0;
    into.append(p, std::min(n, room));
    if (n > room)
        truncated = true;
}

// Reads what is available; returns false at end of stream.
bool drain(int fd, std::string &into, size_t &written, size_t limit, bool &truncated)
{
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            keep(into, written, buf, static_cast<size_t>(n), limit, truncated);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Otherwise false: 0 (end of file) or EIO from a terminal.
        return n < 0 && errno == EAGAIN;
    }
}

// A terminal's master may report EIO, the other side closed, while bytes
// that the child wrote just before it ended are still on their way through
// the terminal layer: on Linux 6.18, with two processors busy, a program's
// last line went missing in 17 of 100 000 runs. So the parent keeps the
// child's side open itself and, once the child has ended, writes a marker
// there. A terminal keeps the order of what is written to it, so the child's
// output is everything before the marker.
void finish_pty(int master, int keeper, std::string &into, size_t &written, size_t limit, bool &truncated)
{
    std::random_device random;
    std::string marker = "\n[runner end ";
    for (int i = 0; i < 4; i++) {
        char word[16];
        std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
        marker += word;
    }
    marker += "]\n";

    // What came after the child ended, of which only the end is held
    // back: the marker comes last.
    std::string rest;
    size_t rest_written = 0;
    bool unused = false;
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    size_t sent = 0;
    for (;;) {
        if (sent < marker.size()) {
            ssize_t n = ::write(keeper, marker.data() + sent, marker.size() - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                fail("write to pty");
        }
        drain(master, rest, rest_written, 0, unused);
        if (sent == marker.size() && rest.size() >= marker.size() &&
            rest.compare(rest.size() - marker.size(), marker.size(), marker) == 0) {
            keep(into, written, rest.data(), rest.size() - marker.size(), limit, truncated);
            return;
        }
        if (rest.size() > 2 * marker.size()) {
            const size_t spill = rest.size() - marker.size();
            keep(into, written, rest.data(), spill, limit, truncated);
            rest.erase(0, spill);
        }
        if (Clock::now() > give_up)
            throw std::runtime_error("runner: the pty's end marker never came back");
        pollfd fds[2] = {{master, POLLIN, 0}, {keeper, POLLOUT, 0}};
        if (poll(fds, sent < marker.size() ? 2 : 1, 10) < 0 && errno != EINTR)
            fail("poll");
    }
}

// Cuts what lies beyond the kept bytes out of a file capture, so that a
// program that floods it does not fill the disk: the file keeps its size
// (the program writes on at its offset), but no longer its blocks.
void trim_file(int fd, size_t limit)
{
    struct stat st {
    };
    if (limit == 0 || fstat(fd, &st) != 0)
        return;
    const off_t from = (static_cast<off_t>(limit) + file_block - 1) / file_block * file_block;
    if (st.st_size > from)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, st.st_size - from);
}

void read_file(int fd, std::string &into, size_t &written, size_t limit, bool &truncated)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        fail("fstat");
    const auto size = static_cast<size_t>(st.st_size);
    written = size;
    const size_t wanted = limit == 0 ? size : std::min(size, limit);
    truncated = truncated || size > wanted;
    into.resize(wanted);
    size_t got = 0;
    while (got < wanted) {
        ssize_t n = ::pread(fd, into.data() + got, wanted - got, static_cast<off_t>(got));
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    into.resize(got);
}

} // namespace detail

const char *to_string(Capture capture)
{
    switch (capture) {
    case Capture::Pipe:
        return "pipe";
    case Capture::Pty:
        return "pty";
    case Capture::File:
        return "file";
    }
    return "?";
}

std::ostream &operator<<(std::ostream &os, Capture capture)
{
    return os << to_string(capture);
}

} // namespace runner
