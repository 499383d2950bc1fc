// Threads that the program starts outside the schedule: a raw clone that
// shares the program's memory, and a pthread_create made from a library's
// code (libstdc++'s std::thread, say) rather than from the program's own.
// Such a thread runs unscheduled, so a search that met one has not seen
// every order; the record says so (an unseen event), and the reader
// reports the search as incomplete. A sanitizer runtime's own threads are
// none of the program's and are left out, as they are everywhere else.

#include "harness/probe/wrap_unseen.h"
#include "harness/probe/intercept.h"
#include "harness/probe/real.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <iterator>

namespace probe
{

namespace
{

using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);
Real<CloneFn> real_clone{"clone"};

// The file name of the object that holds address, without its folder, or
// null when none is found.
const char *library_of(const void *address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    const char *slash = std::strrchr(info.dli_fname, '/');
    return slash != nullptr ? slash + 1 : info.dli_fname;
}

constexpr const char *sanitizer_runtimes[] = {"libasan", "libtsan", "liblsan", "libubsan", "libhwasan"};

bool sanitizer_runtime(const char *library)
{
    return std::any_of(
        std::begin(sanitizer_runtimes), std::end(sanitizer_runtimes),
        [library](const char *prefix) { return std::strncmp(library, prefix, std::strlen(prefix)) == 0; });
}

// An unseen thread is recorded already: the run is incomplete whatever
// else is found.
std::atomic<bool> noted{false};
bool sanitized = false;

} // namespace

void find_sanitizer()
{
    // Every sanitizer runtime (ASan, TSan, LSan, UBSan, HWASan) defines it.
    sanitized = dlsym(RTLD_DEFAULT, "__sanitizer_print_stack_trace") != nullptr;
}

void look_for_unknown_threads()
{
    if (sanitized || noted.load() || !sched::on() || !recording())
        return;
    if (sched::unknown_thread() == 0)
        return;
    noted.store(true);
    Fields details;
    details.word(wire::field::how, "found").word(wire::field::via, "clone");
    record(wire::event::unseen, wire::event::thread, details);
}

void note_unseen_thread(const void *return_address, const char *via)
{
    if (!sched::on())
        return;
    const char *library = library_of(return_address);
    if (library != nullptr && sanitizer_runtime(library))
        return;
    noted.store(true);
    Fields details;
    details.word(wire::field::via, via);
    if (library != nullptr)
        details.word(wire::field::from, library);
    record(wire::event::unseen, wire::event::thread, details);
}

} // namespace probe

// The wrapper names its parameters plainly; glibc's declaration uses
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

// glibc's own thread and process starts call its internal clone, not this
// one: only a call through the PLT (the program's, or a library's) comes
// here.
// NOLINTNEXTLINE(cert-dcl50-cpp): clone's own signature is variadic
int clone(int (*routine)(void *), void *stack, int flags, void *arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    void *parent_tid = va_arg(rest, void *);
    void *tls = va_arg(rest, void *);
    void *child_tid = va_arg(rest, void *);
    va_end(rest);
    if ((flags & (CLONE_VM | CLONE_THREAD)) != 0)
        probe::note_unseen_thread(__builtin_return_address(0), "clone");
    return probe::real_clone.get()(routine, stack, flags, arg, parent_tid, tls, child_tid);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
