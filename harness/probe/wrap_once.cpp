// pthread_once; the rules of a once control under the scheduler are its
// model's (model_once.cpp).

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstring>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<int (*)(pthread_once_t *, void (*)())> once{"pthread_once"};
} // namespace probe::real

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

namespace
{

// Whether the call comes from libgcc's unwinder, which makes a
// pthread_once of its own while it unwinds a thread (one that is
// cancelled inside a once routine, say, where every call would otherwise
// count as the program's). It is never a scheduling point.
bool from_unwinder(const void *return_address)
{
    Dl_info info{};
    if (dladdr(return_address, &info) == 0 || info.dli_fname == nullptr)
        return false;
    const char *slash = std::strrchr(info.dli_fname, '/');
    const char *name = slash != nullptr ? slash + 1 : info.dli_fname;
    return std::strncmp(name, "libgcc_s", 8) == 0;
}

// A once routine under way in this thread. If the thread is cancelled
// inside it, the unwind runs this destructor: glibc puts the once control
// back to not done, so the model does too, and a waiter may run it.
class Running
{
  public:
    Running(int once, bool first) : once_(once), first_(first) { in_callback++; }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    ~Running()
    {
        in_callback--;
        if (first_ && !done_)
            sched::once_abandoned(once_);
    }
    void done()
    {
        done_ = true;
        if (first_)
            sched::once_done(thread_index, once_);
        else
            sched::retried(thread_index); // a once already done changed nothing
    }

  private:
    int once_;
    bool first_;
    bool done_ = false;
};

} // namespace

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_once(pthread_once_t *once, void (*routine)())
{
    auto real_fn = real::once.get();
    if (Caller(__builtin_return_address(0)).passes(ONCE))
        return real_fn(once, routine);
    if (in_callback > 0 && from_unwinder(__builtin_return_address(0)))
        return real_fn(once, routine);
    const int object = object_of(once, Kind::Once);
    return synced(ONCE, object, [&](Fields &details) {
        if (!sched::on()) {
            const Running running(object, false);
            return real_fn(once, routine);
        }
        sched::point(thread_index, sched::Op::Once, calls[ONCE].name, object);
        add_waker(details);
        Running running(object, sched::once_begin(thread_index, object));
        const int rc = real_fn(once, routine);
        running.done();
        return rc;
    });
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
