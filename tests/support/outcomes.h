// The allowed outcomes of a normal run of each program, written once and
// shared by the tests and the tools.
//
// A program whose output depends on the schedule has several allowed
// outcomes; judge() says whether an outcome is one of them and, if so,
// which one (its kind), so that tests can insist that every kind shows up
// and tools can count how often each does.
#pragma once

#include "runner.h"

#include <string>
#include <vector>

namespace outcomes
{

struct Verdict {
    bool ok = false;
    std::string kind; // when ok: which allowed outcome this is
    std::string why;  // when not ok: what is wrong with it
};

// Judges a normal run (nothing injected) of the named program.
Verdict judge(const std::string &program, const runner::Outcome &outcome);

// Every program that judge() knows, in the project's order.
const std::vector<std::string> &programs();

// The kinds of outcome that a program allows and that enough runs under
// perturbation should all show. Kinds outside this list may still be
// allowed; they are just not expected to appear every time.
std::vector<std::string> expected_kinds(const std::string &program);

// The program's text lines, each without its line end. A last line that
// lacks its line end (a line cut short) is returned with "\\<cut>" added,
// so that it never matches an expected line.
std::vector<std::string> lines(const std::string &out);

// Exact texts of the programs' lines, byte for byte.
namespace text
{
inline const std::string greeting = "Hello from our first thread!";
inline const std::string message_line = "Message =  Threads sont magn\xE9"
                                        "fiques!";
inline const std::string exit_code_33 = "Thread exit code = 33";
inline const std::string heap_message = "Message = Threads are awesome!";
inline const std::string exit_code_47 = "Thread exit code = 47";
inline const std::string thread1_start = "Thread_1 en cours...";
inline const std::string thread1_end = "Thread_1 termine.";
inline const std::string thread2_start = "Thread_2 en cours...";
inline const std::string thread2_end = "Thread_2 termine.";
inline const std::string main_end = "Fin du programme principal.";
inline const std::string busy_closing = "Main: program completed. Exiting.";
inline const std::string canceled = "thread canceled";
inline const std::string loop_running = "Thread en cours d'ex\xE9"
                                        "cution...";
inline const std::string loop_canceled = "Thread annul\xE9 avec succ\xE8s.";
} // namespace text

} // namespace outcomes
