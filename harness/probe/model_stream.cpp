// The model of a stream's lock (flockfile, and the lock that puts, printf
// and perror take): recursive, held by one thread at a time.

#include "core.h"
#include "models.h"

namespace sched
{

namespace
{

struct Stream {
    int holder = -1;
    int count = 0;
    int last_releaser = -1;
};

Stream streams[max_streams];

bool free_or_own(int self, int stream)
{
    const Stream &st = streams[stream];
    return st.count == 0 || st.holder == self;
}

int holder(int /*self*/, int stream)
{
    return streams[stream].holder;
}

int releaser(int /*self*/, int stream)
{
    return streams[stream].last_releaser;
}

} // namespace

const Model stream_model{free_or_own, holder, releaser, false};

void locked(int self, int stream)
{
    Stream &st = streams[stream];
    st.holder = self;
    st.count++;
}

void unlocked(int self, int stream)
{
    Stream &st = streams[stream];
    if (st.holder == self && st.count > 0 && --st.count == 0) {
        st.holder = -1;
        st.last_releaser = self;
    }
}

} // namespace sched
