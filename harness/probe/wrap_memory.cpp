// The probe's answer to the memory runtime's hooks (memory_hooks.h): under
// the scheduler, an access of the program's to memory that another thread
// can reach is a scheduling point, made before the access.

#include "harness/probe/wrap_memory.h"

#include "harness/probe/memory.h"
#include "harness/probe/memory_hooks.h"
#include "harness/probe/raw.h"
#include "harness/probe/record.h"
#include "harness/probe/scheduler.h"
#include "harness/probe/threads.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

extern "C" {
// The top of main's stack, which the dynamic loader exports.
// NOLINTNEXTLINE(readability-identifier-naming,bugprone-reserved-identifier): glibc's name
extern void *__libc_stack_end;
}

namespace probe
{

namespace
{

// What a read finds at address: its bytes, or for a longer read a hash
// of them.
uint64_t value_at(const volatile void *address, unsigned long size)
{
    // Reading byte by byte means the address needs no alignment, and volatile makes each byte a
    // real load from memory.
    const auto *bytes = static_cast<const volatile unsigned char *>(address);
    uint64_t value = 0;
    // The first byte goes into the lowest bits: bytes 0x34, 0x12 give 0x1234. Up to eight bytes
    // fit exactly, so different contents of one size never give the same value; a size of 0 gives
    // 0.
    if (size <= sizeof value) {
        for (unsigned long i = 0; i < size; i++)
            value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        return value;
    }
    value = 1469598103934665603ULL;
    // Each step depends on the result so far, so the order of the bytes counts, and the product
    // wraps modulo 2^64. Equal contents give equal hashes, but equal hashes do not prove equal
    // contents.
    for (unsigned long i = 0; i < size; i++)
        value = (value ^ bytes[i]) * 1099511628211ULL;
    return value;
}

// The access's word in the record.
const char *recorded_kind(int kind)
{
    namespace k = wire::event::access_kind;
    switch (kind) {
    case probe_access_read:
        return k::read;
    case probe_access_write:
        return k::write;
    case probe_access_atomic_read:
        return k::atomic_load;
    case probe_access_atomic_write:
        return k::atomic_store;
    // Takes the atomic update and also any kind that has no case of its own, so the result is
    // never null.
    default:
        return k::atomic_update;
    }
}

// The hook called ahead of an access. It drops accesses that are no scheduling point, waits at the
// point, and only then records the access, so the record follows the order in which threads were
// let go on, not the order in which they arrived.
void access(const volatile void *address, unsigned long size, int kind, const void *pc)
{
    if (!sched::on() || !known_thread || quiet > 0)
        return;
    // This stands before the is_point test, so that even an access that is no scheduling point
    // settles the write before it.
    record_written(); // this thread's last write is in memory by now
    const auto at = reinterpret_cast<uintptr_t>(address);
    if (!sched::memory::is_point(thread_index, at, size))
        return;
    AccessMarks marks;
    marks.stack = sched::memory::stack_holding(at, marks.depth);
    sched::accessing(thread_index);
    const bool reads = kind == probe_access_read || kind == probe_access_atomic_read;
    // Plain and atomic accesses share a way: an atomic read is Reads, an atomic write is Writes.
    // An atomic update also reads, but it does not count in reads, so it is never taken for a spin
    // and is told to the model as a write.
    const Way way = reads ? Way::Reads : kind == probe_access_atomic_update ? Way::Updates : Way::Writes;
    // The order of the operands matters: value_at touches the program's memory only when the
    // access is a read. The value is taken before the scheduling point, so it is what memory held
    // before other threads were given a turn.
    if (reads && sched::memory::read_repeats(thread_index, at, size, pc, value_at(address, size))) {
        // Round a loop that nothing changed: it waits for a write.
        sched::memory::spin_begins(thread_index);
        sched::point(thread_index, sched::Op::Spin, "spin");
        // Let go: the next time round the loop is told anew.
        sched::memory::spin_ends(thread_index);
        marks.spun = true;
        record_access(recorded_kind(kind), at, size, way, marks);
        // The spin point above was this access's scheduling point; going on would make a second
        // one and record the access twice.
        return;
    }
    sched::point(thread_index, sched::Op::Go, sched::memory::access_name(kind));
    record_access(recorded_kind(kind), at, size, way, marks);
    // The store itself comes after this hook returns, so the model hears of the write just before
    // it happens. record_written follows later, from wrote or from this thread's next access.
    if (!reads)
        sched::memory::written(thread_index, at, size);
}

// The hook for a finished write. It needs none of its arguments, since record_written speaks of
// this thread's last write. Unlike access, it does not look at quiet.
void wrote(const volatile void * /*address*/, unsigned long /*size*/, const void * /*pc*/)
{
    if (sched::on() && known_thread)
        record_written();
}

// The order must match the members of probe_memory_table: the hook before an access, then the one
// after a write.
const probe_memory_table hooks = {access, wrote};

} // namespace

// Must run on the thread that index names, because a worker's range is asked of pthread_self.
// Index 0 is main, whose range is worked out from the top of its stack and the stack limit
// instead.
void note_own_stack(int index)
{
    if (index == 0) {
        const auto high = reinterpret_cast<uintptr_t>(__libc_stack_end);
        rlimit limit{};
        // 8 MiB is both the default and the ceiling. A limit of 1 MiB gives 1 MiB, while one of 64
        // MiB, no limit at all or a failed getrlimit leaves 8 MiB.
        uintptr_t size = 8UL << 20;
        if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < size)
            size = limit.rlim_cur;
        // The stack grows down, so the range runs from size bytes below the top up to the top.
        sched::memory::stack_of(0, high - size, high);
        return;
    }
    pthread_attr_t attr;
    // On failure attr was never filled, so there is nothing to destroy, and the model is told of
    // no stack for this thread.
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *low = nullptr;
    size_t size = 0;
    // pthread_attr_getstack gives the lowest address, so the end of the range is low plus size.
    if (pthread_attr_getstack(&attr, &low, &size) == 0)
        sched::memory::stack_of(index, reinterpret_cast<uintptr_t>(low),
                                reinterpret_cast<uintptr_t>(low) + size);
    // pthread_getattr_np may have allocated memory for attr, so it is destroyed even when the
    // stack could not be read from it.
    pthread_attr_destroy(&attr);
}

namespace
{

// A callback for dl_iterate_phdr, which stops at the first non-zero return; bias is therefore
// written once and not overwritten by the libraries that follow.
int first_object(dl_phdr_info *info, size_t /*size*/, void *bias)
{
    *static_cast<uintptr_t *>(bias) = info->dlpi_addr;
    return 1; // the first is the program itself
}

} // namespace

uintptr_t load_bias()
{
    uintptr_t bias = 0;
    dl_iterate_phdr(first_object, &bias);
    return bias;
}

// The 47th field of /proc/self/stat (start_brk), counted after the
// command's name, which ends at the line's last ')'.
uintptr_t heap_start()
{
    char text[1024];
    const long fd = raw::call(SYS_openat, AT_FDCWD, raw::word("/proc/self/stat"), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // One byte is held back, so n is at most 1023 and the terminator written at text[n] stays
    // inside the buffer.
    const long n = raw::call(SYS_read, fd, raw::word(text), static_cast<long>(sizeof text - 1));
    // Closed before n is looked at, so a failed read does not leave the descriptor open.
    raw::call(SYS_close, fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // The command's name may itself hold spaces and brackets, as in "7 (a) b) S 1", so only the
    // last ')' marks its end; stopping at the first would shift the count of fields.
    long close = -1;
    for (long i = 0; i < n; i++)
        if (text[i] == ')')
            close = i;
    if (close < 0)
        return 0;
    // The name is field 2, and each space starts the next field. After "7 (a b)", the space before
    // S makes it field 3 and the following space field 4.
    int field = 2;
    uintptr_t value = 0;
    for (long i = close + 1; i < n; i++) {
        if (text[i] == ' ') {
            // The space after field 47 ends it, so value is complete here; at any earlier space it
            // is cleared for the next field.
            if (field == 47)
                return value;
            field++;
            value = 0;
        } else if (field == 47 && text[i] >= '0' && text[i] <= '9') {
            // The digits build up from the left: 1, 12, 123 for "123".
            value = value * 10 + static_cast<uintptr_t>(text[i] - '0');
        }
    }
    // Reached when no space followed field 47. If the text ended before that field, the answer is
    // 0, for unknown.
    return field == 47 ? value : 0;
}

namespace
{

// Library functions that read or write the memory that they are handed,
// which the runtime's hooks never see, since the library was not built
// with them. Those that only read a string to convert it (atoi, strtol)
// are left out: they read what the program was given, seldom what
// another thread writes.
constexpr const char *unseen_memory_functions[] = {"memcpy",
                                                   "memmove",
                                                   "memset",
                                                   "memcmp",
                                                   "memchr",
                                                   "memrchr",
                                                   "memmem",
                                                   "mempcpy",
                                                   "memccpy",
                                                   "bcopy",
                                                   "bzero",
                                                   "explicit_bzero",
                                                   "bcmp",
                                                   "strcpy",
                                                   "strncpy",
                                                   "stpcpy",
                                                   "stpncpy",
                                                   "strcat",
                                                   "strncat",
                                                   "strlen",
                                                   "strnlen",
                                                   "strcmp",
                                                   "strncmp",
                                                   "strcasecmp",
                                                   "strncasecmp",
                                                   "strchr",
                                                   "strrchr",
                                                   "strchrnul",
                                                   "strstr",
                                                   "strcasestr",
                                                   "strspn",
                                                   "strcspn",
                                                   "strpbrk",
                                                   "strtok",
                                                   "strtok_r",
                                                   "strsep",
                                                   "strdup",
                                                   "strndup",
                                                   "strcoll",
                                                   "strxfrm",
                                                   "wmemcpy",
                                                   "wmemmove",
                                                   "wmemset",
                                                   "wcscpy",
                                                   "wcsncpy",
                                                   "wcscat",
                                                   "wcslen",
                                                   "wcscmp",
                                                   "sprintf",
                                                   "snprintf",
                                                   "vsprintf",
                                                   "vsnprintf",
                                                   "asprintf",
                                                   "vasprintf",
                                                   "sscanf",
                                                   "vsscanf",
                                                   "__isoc99_sscanf",
                                                   "__isoc23_sscanf",
                                                   "__sprintf_chk",
                                                   "__snprintf_chk",
                                                   "__vsprintf_chk",
                                                   "__vsnprintf_chk",
                                                   "__memcpy_chk",
                                                   "__memmove_chk",
                                                   "__memset_chk",
                                                   "__mempcpy_chk",
                                                   "__strcpy_chk",
                                                   "__strncpy_chk",
                                                   "__strcat_chk",
                                                   "__strncat_chk",
                                                   "__stpcpy_chk",
                                                   "read",
                                                   "pread",
                                                   "fread",
                                                   "fgets",
                                                   "getline",
                                                   "getdelim",
                                                   "scanf",
                                                   "__isoc99_scanf",
                                                   "__isoc23_scanf",
                                                   "fscanf",
                                                   "__isoc99_fscanf",
                                                   "__isoc23_fscanf",
                                                   "recv",
                                                   "qsort",
                                                   "bsearch"};

// Only a whole name matches, case included. A symbol's version is kept apart from its name in an
// ELF file, so the plain names of the list are enough.
bool unseen_function(const char *name)
{
    return std::any_of(std::begin(unseen_memory_functions), std::end(unseen_memory_functions),
                       [&](const char *f) { return std::strcmp(f, name) == 0; });
}

// A list of names, each once, in a buffer of its own.
struct NameList {
    // Zeroed, so an empty list is an empty string that strstr can search at the first add. From
    // then on text[used] is the terminator.
    char text[512] = {};
    size_t used = 0;

    void add(const char *name)
    {
        const size_t n = std::strlen(name);
        // strstr also finds a name inside a longer one, so both neighbours are checked. With
        // "wmemcpy" listed, "memcpy" is found after a 'w' and does not count; with "strtok_r"
        // listed, "strtok" is followed by '_' and does not count either. The search then goes on
        // one byte further.
        for (const char *at = std::strstr(text, name); at != nullptr; at = std::strstr(at + 1, name))
            if ((at == text || at[-1] == ',') && (at[n] == ',' || at[n] == '\0'))
                return; // listed already
        // The 2 leaves room for the comma and the terminator. With used at 500, a name of 10 fits
        // exactly (512) and one of 11 is left out whole, without notice; a shorter one may still
        // be added later.
        if (used + n + 2 > sizeof text)
            return;
        if (used > 0)
            text[used++] = ',';
        std::memcpy(text + used, name, n);
        used += n;
        text[used] = '\0';
    }
};

// The program's dynamic section, and what its relocations import: the
// functions of the list above, and libstdc++, whose code works on the
// program's objects unseen.
int scan_imports(dl_phdr_info *info, size_t /*size*/, void *out)
{
    auto &names = *static_cast<NameList *>(out);
    const Elf64_Dyn *dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const Elf64_Dyn *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    // A statically linked program may have no dynamic section and imports nothing this way.
    // Returning 1 still ends the walk, so no library is scanned in the program's place.
    if (dynamic == nullptr)
        return 1;
    // The loader has moved these addresses by the load bias, or not.
    const auto placed = [&](Elf64_Addr a) { return a < info->dlpi_addr ? a + info->dlpi_addr : a; };
    const char *strings = nullptr;
    const Elf64_Sym *symbols = nullptr;
    // Index 0 holds the relocations of the procedure linkage table, index 1 the others, where a
    // function appears when its address is taken, for example. The sizes are in bytes, not
    // entries.
    const Elf64_Rela *tables[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    for (const Elf64_Dyn *d = dynamic; d->d_tag != DT_NULL; d++) {
        // With a load bias of 0x5000, an address of 0x3c8 lies below it and becomes 0x53c8, while
        // 0x53c8 is kept as it is. With a bias of 0 nothing changes.
        if (d->d_tag == DT_STRTAB)
            strings = reinterpret_cast<const char *>(placed(d->d_un.d_ptr));
        else if (d->d_tag == DT_SYMTAB)
            symbols = reinterpret_cast<const Elf64_Sym *>(placed(d->d_un.d_ptr));
        else if (d->d_tag == DT_JMPREL)
            tables[0] = reinterpret_cast<const Elf64_Rela *>(placed(d->d_un.d_ptr));
        else if (d->d_tag == DT_PLTRELSZ)
            sizes[0] = d->d_un.d_val;
        else if (d->d_tag == DT_RELA)
            tables[1] = reinterpret_cast<const Elf64_Rela *>(placed(d->d_un.d_ptr));
        else if (d->d_tag == DT_RELASZ)
            sizes[1] = d->d_un.d_val;
    }
    if (strings == nullptr || symbols == nullptr)
        return 1;
    // A second pass, because a DT_NEEDED entry is only an offset into the string table, and may
    // stand ahead of the DT_STRTAB entry that locates that table.
    for (const Elf64_Dyn *d = dynamic; d->d_tag != DT_NULL; d++)
        if (d->d_tag == DT_NEEDED && std::strstr(strings + d->d_un.d_val, "libstdc++") != nullptr)
            names.add("libstdc++");
    for (int t = 0; t < 2; t++)
        for (size_t i = 0; tables[t] != nullptr && i < sizes[t] / sizeof(Elf64_Rela); i++) {
            // Symbol 0 means that the relocation names no symbol, as with one that only adds the
            // load bias. SHN_UNDEF marks a symbol that the program uses but does not define, that
            // is, an import.
            const size_t symbol = ELF64_R_SYM(tables[t][i].r_info);
            if (symbol != 0 && symbols[symbol].st_shndx == SHN_UNDEF &&
                unseen_function(strings + symbols[symbol].st_name))
                names.add(strings + symbols[symbol].st_name);
        }
    return 1; // the first object is the program itself
}

} // namespace

const char *unseen_memory_calls()
{
    // Static, so the pointer handed out stays valid for the rest of the run.
    static NameList names;
    static bool scanned = false;
    // The relocations are walked on the first call only; later calls return the same text, even
    // when it is empty.
    if (!scanned) {
        scanned = true;
        dl_iterate_phdr(scan_imports, &names);
    }
    return names.text;
}

bool memory_runtime_loaded()
{
    // Only the symbol's presence in the global scope is tested; it is neither called nor read.
    return dlsym(RTLD_DEFAULT, "probe_memory_runtime") != nullptr;
}

void forget_own_stack(int index)
{
    // The index must be the one given to note_own_stack, since the range is known to the model by
    // it alone.
    sched::memory::thread_gone(index);
}

} // namespace probe

extern "C" const probe_memory_table *probe_memory_hooks()
{
    // The table has static storage, so the caller may keep the pointer.
    return &probe::hooks;
}
