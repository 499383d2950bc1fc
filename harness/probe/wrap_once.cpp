// pthread_once; the rules of a once control under the scheduler are its
// model's (model_once.cpp).

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"

#include <pthread.h>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<int (*)(pthread_once_t *, void (*)())> once{"pthread_once"};
} // namespace probe::real

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_once(pthread_once_t *once, void (*routine)())
{
    auto real_fn = real::once.get();
    if (Caller(__builtin_return_address(0)).passes(ONCE))
        return real_fn(once, routine);
    const int object = object_of(once, Kind::Once);
    return synced(ONCE, object, [&](Fields &details) {
        if (!sched::on()) {
            in_callback++;
            const int rc = real_fn(once, routine);
            in_callback--;
            return rc;
        }
        sched::point(thread_index, sched::Op::Once, calls[ONCE].name, object);
        add_waker(details);
        const bool first = sched::once_begin(thread_index, object);
        in_callback++;
        const int rc = real_fn(once, routine);
        in_callback--;
        if (first)
            sched::once_done(thread_index, object);
        else
            sched::retried(thread_index); // a once already done changed nothing
        return rc;
    });
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
