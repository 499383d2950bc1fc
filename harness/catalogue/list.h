// The programs of the catalogue, in the order in which they build on each
// other: PROGRAM(entry) for each, where entry is the function, in
// harness/catalogue/ENTRY.cpp, that gives the program's entry. Included
// with PROGRAM defined, once to declare the functions (entries.h) and once
// to list the programs (catalogue.cpp); so it has no include guard.
PROGRAM(first_thread)
PROGRAM(thread_message)
PROGRAM(thread_exit_value)
PROGRAM(thread_status)
PROGRAM(thread_heap_result)
PROGRAM(detach_state)
PROGRAM(busy_work)
PROGRAM(cancel_async)
PROGRAM(cancel_loop)
