// The client's side of the fork server: each server is started as a run
// is, in a session of its own with every signal at its default, with one
// end of a socket pair as descriptor 3; a run sends it the run's standard
// streams and variables, and is then collected as a child of this process
// is (collect.h), through the server's replies. The exchange's words are
// in harness/probe/wire.h.
#include "harness/fork_server.h"

#include "harness/probe/wire.h"
#include "harness/runner/capture.h"
#include "harness/runner/collect.h"
#include "harness/runner/leftovers.h"
#include "harness/runner/spawn.h"
#include "harness/runner/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <shared_mutex>

namespace runner
{

using namespace detail;
namespace fs = wire::fork_server;

namespace
{

constexpr int server_fd = 3; // the server's end of its socket, in the server

// A reply of the server; false when the server is gone.
bool read_reply(int fd, fs::Reply &reply)
{
    auto *p = reinterpret_cast<char *>(&reply);
    size_t done = 0;
    while (done < sizeof reply) {
        const ssize_t n = ::read(fd, p + done, sizeof reply - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const char *p, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The server's environment: this process's, with the options' changes and
// the socket's variable.
std::vector<std::string> server_env(const Options &options)
{
    return environment(options, {{options.handshake, std::nullopt},
                                 {wire::env::fork_server, wire::fd_prefix + std::to_string(server_fd)}});
}

// What a run's request carries: the options' variables to set, then those
// to remove.
std::string request_variables(const Options &options)
{
    std::string bytes;
    for (const auto &[name, value] : options.env) {
        if (name == options.handshake)
            continue;
        bytes += name + "=" + value;
        bytes += '\0';
    }
    for (const auto &name : options.unset_env) {
        bytes += name;
        bytes += '\0';
    }
    return bytes;
}

} // namespace

struct ForkServers::Server {
    pid_t pid = -1;
    Fd socket;
    char answer = 0; // what the probe answers to a handshake

    Server() = default;
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    // Closing the socket ends the server, and any run in flight on it.
    ~Server()
    {
        socket.reset();
        if (pid > 0) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            remove_own(pid);
        }
    }

    static std::unique_ptr<Server> start(const std::string &program, const Options &options);
    // Sends a run's request; false when the server is gone.
    bool send(const Launch &launch, const std::string &variables) const;
};

namespace
{

// A run that a server forked: its end comes as the server's reply.
class ForkedRun : public Watched
{
  public:
    ForkedRun(int socket, pid_t pid) : socket_(socket), pid_(pid) {}

    int fd() const override { return socket_; }

    bool has_ended() override
    {
        pollfd p{socket_, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && take_reply();
    }

    // The server kills the run's session itself once the run has ended,
    // before it reaps the run: after the reply the pid may name another.
    void end(Ending &ending, Outcome &outcome, bool force) override
    {
        if (!replied_) {
            kill(-pid_, SIGKILL);
            if (force)
                kill(pid_, SIGKILL);
        }
        if (!replied_ && !take_reply())
            throw std::runtime_error("runner: the fork server ended during a run");
        ending.status = reply_.status;
        ending.reaped = true;
        ending.at = Clock::now();
        outcome.user = std::chrono::microseconds(reply_.user_us);
        outcome.system = std::chrono::microseconds(reply_.system_us);
        outcome.max_rss_kb = static_cast<long>(reply_.max_rss_kb);
        remove_run(pid_);
        sweep_after_run(force);
    }

  private:
    bool take_reply()
    {
        replied_ = read_reply(socket_, reply_) && reply_.kind == fs::ended;
        return replied_;
    }

    int socket_;
    pid_t pid_;
    fs::Reply reply_{};
    bool replied_ = false;
};

} // namespace

std::unique_ptr<ForkServers::Server> ForkServers::Server::start(const std::string &program,
                                                                const Options &options)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        fail("socketpair");
    auto server = std::make_unique<Server>();
    server->socket.reset(ends[0]);
    Fd theirs(ends[1]);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = server_env(options);
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(env_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), server_fd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int error = 0;
    {
        std::shared_lock<std::shared_mutex> starting_lock(starting());
        error = posix_spawn(&server->pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        if (error == 0)
            add_own(server->pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        server->pid = -1;
        return nullptr;
    }
    theirs.reset();

    // The server says that it is ready once it has stopped before the
    // program's start; a program that never loads the probe says nothing.
    pollfd p{server->socket.get(), POLLIN, 0};
    fs::Reply hello{};
    const int wait_ms = static_cast<int>(std::min<long long>(options.timeout.count(), 10000));
    if (poll(&p, 1, wait_ms) <= 0 || !read_reply(server->socket.get(), hello) || hello.kind != fs::ready) {
        kill(server->pid, SIGKILL);
        return nullptr;
    }
    server->answer = static_cast<char>(hello.status);
    return server;
}

bool ForkServers::Server::send(const Launch &launch, const std::string &variables) const
{
    fs::Request header{static_cast<unsigned>(variables.size())};
    const int fds[3] = {launch.in.get(), launch.out.write_end.get(), launch.err.write_end.get()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    iovec io{&header, sizeof header};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ssize_t n = 0;
    while ((n = sendmsg(socket.get(), &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == sizeof header && write_all(socket.get(), variables.data(), variables.size());
}

ForkServers::ForkServers() = default;
ForkServers::~ForkServers() = default;

bool ForkServers::fits(const std::string &program, const Options &options)
{
    if (options.handshake.empty() || !options.limits.empty() || !options.cpus.empty())
        return false;
    const auto found = options.env.find("LD_PRELOAD");
    const std::string preload = found == options.env.end() ? std::string() : found->second;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fixed_) {
        fixed_ = true;
        program_ = program;
        args_ = options.args;
        preload_ = preload;
    }
    return !refused_ && program == program_ && options.args == args_ && preload == preload_;
}

std::unique_ptr<ForkServers::Server> ForkServers::take(const std::string &program, const Options &options)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            auto server = std::move(idle_.back());
            idle_.pop_back();
            return server;
        }
    }
    auto server = Server::start(program, options);
    if (server == nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_ = true;
    }
    return server;
}

Outcome ForkServers::run(const std::string &program, const Options &options)
{
    const std::string variables = request_variables(options);
    if (variables.size() > fs::max_request || !fits(program, options))
        return runner::run(program, options);
    std::unique_ptr<Server> server = take(program, options);
    if (server == nullptr)
        return runner::run(program, options);

    Launch launch;
    launch.out = make_channel(options.capture);
    launch.err = make_pipe();
    launch.in = standard_input(options.input);
    const auto start = Clock::now();
    fs::Reply started{};
    {
        std::shared_lock<std::shared_mutex> starting_lock(starting());
        if (!server->send(launch, variables) || !read_reply(server->socket.get(), started) ||
            started.kind != fs::forked)
            started.pid = -1;
        else
            add_run(started.pid);
    }
    if (started.pid < 0) // the server is gone: this run is executed
        return runner::run(program, options);
    launch.out.write_end.reset();
    launch.err.write_end.reset();
    launch.in.reset();

    Outcome outcome;
    ForkedRun process(server->socket.get(), started.pid);
    const Ending ending = collect(launch, process, options, outcome, start + options.timeout);
    finish(launch, options, start, ending, outcome);
    outcome.answered = true;
    outcome.answer = server->answer;
    forked_++;
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(server));
    return outcome;
}

} // namespace runner
