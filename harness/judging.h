// What judging a run of one of the programs gives and reads: the verdict,
// the program's text lines, and the exact texts of the programs' lines.
// The judges themselves are in the catalogue (catalogue.h), and
// outcomes.h judges a run by its program's name.
#pragma once

#include <string>
#include <vector>

namespace outcomes
{

struct Verdict {
    bool ok = false;
    std::string kind; // when ok: the id of the allowed outcome's kind in the catalogue
    std::string why;  // when not ok: what is wrong with it
};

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
