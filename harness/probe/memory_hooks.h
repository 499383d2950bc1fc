// The one seam between the memory runtime (memory_runtime.cpp, the shared
// library libprobe-memory.so that a program built with
// -fsanitize=thread links against in place of ThreadSanitizer's) and the
// probe. The runtime asks for the probe's hooks once, by a weak reference
// to probe_memory_hooks(); without the probe it finds none and each
// access is only the access.
#pragma once

extern "C" {

// What an instrumented access is about to do.
enum probe_access_kind {
    probe_access_read = 0,
    probe_access_write = 1,
    probe_access_atomic_read = 2,  // an atomic load
    probe_access_atomic_write = 3, // an atomic store
    probe_access_atomic_update = 4 // an exchange, fetch-and-op or compare-and-swap
};

struct probe_memory_table {
    // Before the access of size bytes at address, made by the code at pc.
    void (*access)(const volatile void *address, unsigned long size, int kind, const void *pc);
    // After an access that wrote: the value now there, for the record.
    void (*wrote)(const volatile void *address, unsigned long size, const void *pc);
};

// Defined by the probe; null when the probe is not loaded.
const struct probe_memory_table *probe_memory_hooks(void) __attribute__((weak));
}
