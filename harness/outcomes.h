// Judging a run of one of the programs against its allowed outcomes.
//
// A program whose output depends on the schedule has several allowed
// outcomes; judge() says whether an outcome is one of them and, if so,
// which one (its kind, listed in the catalogue), so that tests can insist
// that every kind shows up and tools can count how often each does.
#pragma once

#include "harness/runner.h"

#include <string>
#include <vector>

namespace outcomes
{

struct Verdict {
    bool ok = false;
    std::string kind; // when ok: the id of the allowed outcome's kind in the catalogue
    std::string why;  // when not ok: what is wrong with it
};

// Judges a normal run (nothing injected) of the named program, by its
// judge in the catalogue.
Verdict judge(const std::string &program, const runner::Outcome &outcome);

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
