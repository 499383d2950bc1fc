# Installs the build into a scratch prefix and runs tally from there on a
# perturbed program, and explore on the same program: each must find the
# installed program and the installed probe relative to its own
# executable, with nothing of the build tree.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -P check-install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(file bin/first-thread bin/tally bin/explore bin/run-programs lib/pthread-lessons/libprobe.so)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# The examples of docs/your-own-program.md are the build's, not the installation's.
foreach(file bin/examples bin/lock-order bin/lost-wakeup bin/unlocked-counter)
  if(EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "installed, though only the page's example: ${file}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/tally first-thread --runs 20 --perturb mix
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
execute_process(COMMAND ${PREFIX}/bin/explore first-thread
                RESULT_VARIABLE explore_result OUTPUT_VARIABLE explore_out ERROR_VARIABLE explore_err)
file(REMOVE_RECURSE ${PREFIX})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "installed tally ended with ${result}:\n${out}\n${err}")
endif()
if(NOT out MATCHES "printed|missing")
  message(FATAL_ERROR "installed tally counted no outcome of first-thread:\n${out}")
endif()
if(NOT explore_result EQUAL 0 OR NOT explore_out MATCHES "\\[printed\\].*complete: every order")
  message(FATAL_ERROR "installed explore ended with ${explore_result}:\n${explore_out}\n${explore_err}")
endif()
