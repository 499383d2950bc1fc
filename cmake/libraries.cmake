# Where the build gets the libraries it uses: GoogleTest, CLI11,
# nlohmann-json and expat.
#
# Each is taken from the system when find_package() finds it there. When it
# does not, and apt-get is at hand, Debian's package of it is fetched with
# `apt-get download`, which needs no root, and unpacked with `dpkg-deb -x`
# into one folder beside the build trees (build/_deps/), which the trees of
# every preset share; a later configure finds it there and fetches nothing.
# Configure says once, for each library, where it came from.
#
# A library that can be had neither way is missing. With REQUIRE_LIBRARIES
# (the default, and the test presets) configure then stops with one message
# that says how to install each missing library; without it (the run
# preset) the build goes on without what needs them, and says what it left
# out.
#
# The top-level CMakeLists.txt names this file in
# CMAKE_PROJECT_TOP_LEVEL_INCLUDES, so that the first project() reads it
# and it can install itself as the dependency provider: every find_package()
# call then passes through pthread_lessons_provide_dependency(). The calls
# for any other package (Threads, the PkgConfig that FindEXPAT asks for) and
# the nested ones that a find module or package configuration file makes
# (FindGTest's own find_package(GTest NO_MODULE), GTestConfig's
# find_dependency(Threads)) go on to CMake's own search, unchanged.

include_guard(GLOBAL)

option(FETCH_LIBRARIES "Fetch Debian's package of a library that the system lacks" ON)
option(REQUIRE_LIBRARIES "Stop when a library can be had neither from the system nor by fetching" ON)

# The presets' trees are build/<preset>/: they share build/_deps/. Any other
# tree keeps its own.
set(_libraries_default_dir ${CMAKE_SOURCE_DIR}/build)
cmake_path(IS_PREFIX _libraries_default_dir "${CMAKE_BINARY_DIR}" NORMALIZE _libraries_in_build)
if(_libraries_in_build)
  string(APPEND _libraries_default_dir /_deps)
else()
  set(_libraries_default_dir ${CMAKE_BINARY_DIR}/_deps)
endif()
set(FETCHED_LIBRARIES_DIR ${_libraries_default_dir} CACHE PATH
    "Where fetched libraries are unpacked, shared by the build trees")
unset(_libraries_in_build)
unset(_libraries_default_dir)

# For each library, under its find_package() name: the name it is known by,
# the variable that holds its version, the variables that say where it was
# found (the first that is set is shown), and its package on Debian (what
# is fetched), Fedora and Homebrew.
set(_libraries_names GTest CLI11 nlohmann_json EXPAT)
set(_libraries_GTest_title GoogleTest)
set(_libraries_GTest_version GTest_VERSION)
set(_libraries_GTest_where GTest_DIR GTEST_INCLUDE_DIR)
set(_libraries_GTest_debian libgtest-dev)
set(_libraries_GTest_fedora gtest-devel)
set(_libraries_GTest_homebrew googletest)
set(_libraries_CLI11_title CLI11)
set(_libraries_CLI11_version CLI11_VERSION)
set(_libraries_CLI11_where CLI11_DIR)
set(_libraries_CLI11_debian libcli11-dev)
set(_libraries_CLI11_fedora cli11-devel)
set(_libraries_CLI11_homebrew cli11)
set(_libraries_nlohmann_json_title nlohmann-json)
set(_libraries_nlohmann_json_version nlohmann_json_VERSION)
set(_libraries_nlohmann_json_where nlohmann_json_DIR)
set(_libraries_nlohmann_json_debian nlohmann-json3-dev)
set(_libraries_nlohmann_json_fedora json-devel)
set(_libraries_nlohmann_json_homebrew nlohmann-json)
set(_libraries_EXPAT_title expat)
set(_libraries_EXPAT_version EXPAT_VERSION_STRING)
set(_libraries_EXPAT_where EXPAT_LIBRARY)
set(_libraries_EXPAT_debian libexpat1-dev)
set(_libraries_EXPAT_fedora expat-devel)
set(_libraries_EXPAT_homebrew expat)

# The root that the Debian packages are unpacked into; CMake finds them
# under its usr/ as under /usr.
set(_libraries_root ${FETCHED_LIBRARIES_DIR}/root)

# _libraries_fetched(<out-var> <path>): whether the path lies in the
# fetched copy.
function(_libraries_fetched out path)
  set(fetched FALSE)
  if(NOT "${path}" STREQUAL "")
    cmake_path(IS_PREFIX _libraries_root "${path}" NORMALIZE fetched)
  endif()
  set(${out} ${fetched} PARENT_SCOPE)
endfunction()

# A cache entry left pointing into a fetched copy that has since been
# deleted would keep find_package() from looking again: forget it.
get_property(_libraries_cache GLOBAL PROPERTY CACHE_VARIABLES)
foreach(_libraries_entry IN LISTS _libraries_cache)
  _libraries_fetched(_libraries_in_root "${${_libraries_entry}}")
  if(_libraries_in_root AND NOT EXISTS "${${_libraries_entry}}")
    unset(${_libraries_entry} CACHE)
  endif()
endforeach()
unset(_libraries_cache)
unset(_libraries_entry)
unset(_libraries_in_root)

# _libraries_shown(<out-var> <path>): the path as the report shows it,
# relative to the source tree when it is inside.
function(_libraries_shown out path)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE inside)
  if(inside)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# _libraries_apt(<out-result> <out-error> <arg>...): runs apt-get quietly in
# the download folder and returns its exit status and, on failure, the
# error that it printed. A download that fails counts as a failure even
# where apt-get says only "W: Failed to fetch" and exits with 0, as its
# update does.
function(_libraries_apt out_result out_error)
  execute_process(
    COMMAND apt-get -q ${ARGN}
    WORKING_DIRECTORY ${FETCHED_LIBRARIES_DIR}/download
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(error "")
  if(output MATCHES "(^|\n)[EW]: (Failed to fetch [^\n]*)")
    set(error "${CMAKE_MATCH_2}")
    if(result EQUAL 0)
      set(result 1)
    endif()
  elseif(NOT result EQUAL 0)
    string(REGEX MATCHALL "(^|\n)E: [^\n]*" errors "${output}")
    list(POP_BACK errors error)
    string(REGEX REPLACE "^\nE: |^E: " "" error "${error}")
    if(error STREQUAL "")
      set(error "exit status ${result}")
    endif()
  endif()
  string(REGEX REPLACE "  +" " " error "${error}")
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_error} "${error}" PARENT_SCOPE)
endfunction()

# _libraries_download(<out-error> <deb-package>): downloads the package into
# the download folder with the system's package lists or, where those lack
# it (no lists, an old list whose version is gone), with lists of the
# build's own, which apt-get updates without root. Sets out-error to why
# neither worked, or to "" when one did. When the update cannot reach the
# servers, the later libraries of the configure are not tried.
function(_libraries_download out deb)
  get_property(unreachable GLOBAL PROPERTY _libraries_unreachable)
  if(unreachable)
    set(${out} "apt-get cannot reach Debian's servers: ${unreachable}" PARENT_SCOPE)
    return()
  endif()
  _libraries_apt(result error download ${deb})
  if(result EQUAL 0)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  # The lists of its own, as an earlier fetch left them, then updated.
  set(apt ${FETCHED_LIBRARIES_DIR}/apt)
  file(MAKE_DIRECTORY ${apt}/lists/partial ${apt}/cache/archives/partial)
  set(own_lists -o Dir::State::Lists=${apt}/lists -o Dir::Cache=${apt}/cache)
  file(GLOB lists ${apt}/lists/*_Packages*)
  set(result 1)
  if(lists)
    _libraries_apt(result own_error ${own_lists} download ${deb})
  endif()
  if(NOT result EQUAL 0)
    _libraries_apt(result own_error ${own_lists} update)
    if(result EQUAL 0)
      _libraries_apt(result own_error ${own_lists} download ${deb})
    elseif(own_error MATCHES "^Failed to fetch")
      set_property(GLOBAL PROPERTY _libraries_unreachable "${own_error}")
    endif()
  endif()
  if(result EQUAL 0)
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "apt-get download ${deb} failed (${error}), and so did updating package lists of its own (${own_error})"
        PARENT_SCOPE)
  endif()
endfunction()

# _libraries_fetch(<package>): fetches and unpacks Debian's package of the
# library, unless an earlier configure did. Sets _libraries_<package>_deb to
# the package and its version, and _libraries_<package>_error to why it
# could not be had ("" when it could). One configure at a time does this,
# whichever build tree it is for.
function(_libraries_fetch package)
  set(deb ${_libraries_${package}_debian})
  set(stamp ${FETCHED_LIBRARIES_DIR}/unpacked/${deb})
  set(error "")
  if(NOT FETCH_LIBRARIES)
    set(error "fetching is off (FETCH_LIBRARIES)")
  elseif(NOT EXISTS ${stamp})
    find_program(apt_get apt-get NO_CACHE)
    find_program(dpkg_deb dpkg-deb NO_CACHE)
    if(NOT apt_get OR NOT dpkg_deb)
      set(error "no apt-get here to fetch Debian's ${deb} with")
    endif()
  endif()
  if(error STREQUAL "" AND NOT EXISTS ${stamp})
    file(MAKE_DIRECTORY ${FETCHED_LIBRARIES_DIR})
    file(LOCK ${FETCHED_LIBRARIES_DIR} DIRECTORY GUARD FUNCTION TIMEOUT 600 RESULT_VARIABLE locked)
    if(NOT locked EQUAL 0)
      set(error "could not lock ${FETCHED_LIBRARIES_DIR}: ${locked}")
    elseif(NOT EXISTS ${stamp})
      # A fresh download folder: the .deb found in it is this package's.
      file(REMOVE_RECURSE ${FETCHED_LIBRARIES_DIR}/download)
      file(MAKE_DIRECTORY ${FETCHED_LIBRARIES_DIR}/download)
      _libraries_download(error ${deb})
      file(GLOB debs ${FETCHED_LIBRARIES_DIR}/download/${deb}_*.deb)
      if(error STREQUAL "" AND NOT debs)
        set(error "apt-get download ${deb} left no ${deb}_*.deb")
      endif()
      if(error STREQUAL "")
        execute_process(COMMAND dpkg-deb -f ${debs} Version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND dpkg-deb -x ${debs} ${_libraries_root} RESULT_VARIABLE result ERROR_VARIABLE output)
        if(result EQUAL 0)
          file(WRITE ${stamp} "${deb} ${version}")
          set_property(GLOBAL PROPERTY _libraries_${package}_now TRUE)
        else()
          string(STRIP "${output}" output)
          set(error "dpkg-deb -x could not unpack ${debs}: ${output}")
        endif()
      endif()
      file(REMOVE_RECURSE ${FETCHED_LIBRARIES_DIR}/download)
    endif()
  endif()
  set(fetched "")
  if(EXISTS ${stamp})
    file(READ ${stamp} fetched)
  endif()
  set(_libraries_${package}_deb "${fetched}" PARENT_SCOPE)
  set(_libraries_${package}_error "${error}" PARENT_SCOPE)
endfunction()

# _libraries_report(<package> <source>): says once where the library came
# from: the system, or the fetched copy.
function(_libraries_report package source)
  set(version "${${_libraries_${package}_version}}")
  if(version STREQUAL "")
    set(version "(version unknown)")
  endif()
  set(where "")
  foreach(variable IN LISTS _libraries_${package}_where)
    if(where STREQUAL "" AND EXISTS "${${variable}}")
      set(where "${${variable}}")
    endif()
  endforeach()
  set(title ${_libraries_${package}_title})
  if(source STREQUAL "system")
    _libraries_shown(where "${where}")
    message(STATUS "${title} ${version}: from the system, ${where}")
  else()
    _libraries_shown(dir "${FETCHED_LIBRARIES_DIR}")
    set(deb ${_libraries_${package}_debian})
    if(EXISTS ${FETCHED_LIBRARIES_DIR}/unpacked/${deb})
      file(READ ${FETCHED_LIBRARIES_DIR}/unpacked/${deb} deb)
    endif()
    get_property(now GLOBAL PROPERTY _libraries_${package}_now)
    if(now)
      message(STATUS "${title} ${version}: fetched, Debian's ${deb}, into ${dir}/")
    else()
      message(STATUS "${title} ${version}: fetched before, Debian's ${deb}, in ${dir}/")
    endif()
  endif()
endfunction()

# _libraries_missing(<package> <why>): notes that the library cannot be had,
# and why; the end of the configure stops or reports on it.
function(_libraries_missing package why)
  message(STATUS "${_libraries_${package}_title}: missing: not on this system, and ${why}")
  set_property(GLOBAL APPEND PROPERTY MISSING_LIBRARIES ${package})
endfunction()

# _libraries_find(<package> <find_package argument>...): the first call for
# the library decides where it comes from: the system when CMake's own
# search finds it, else the fetched copy. Every call then searches as it was
# written, in that place, so that a version it asks for is checked as
# before. A macro, like the provider, so that what find_package() sets is
# set in the caller's scope.
#
# The arguments lose REQUIRED and gain QUIET: a missing library is reported
# here, and the line that says where each came from stands for CMake's own.
# (No call of this project asks for components.) The nested calls that the
# search makes run this provider again in the same scope, so what must
# outlast the search has the package in its name.
macro(_libraries_find package)
  set(_libraries_${package}_args ${ARGN})
  list(REMOVE_ITEM _libraries_${package}_args REQUIRED QUIET)
  string(REPLACE ";" " " _libraries_${package}_call "find_package(${package};${_libraries_${package}_args})")
  get_property(_libraries_${package}_source GLOBAL PROPERTY _libraries_${package}_source)
  set(_libraries_${package}_first FALSE)
  set(_libraries_${package}_done FALSE)
  if("${_libraries_${package}_source}" STREQUAL "")
    set(_libraries_${package}_first TRUE)
    find_package(${package} ${_libraries_${package}_args} QUIET BYPASS_PROVIDER)
    if(${package}_FOUND)
      # Found, perhaps through a cache entry that an earlier configure left
      # pointing into the fetched copy.
      set(_libraries_${package}_source system)
      foreach(_libraries_variable IN LISTS _libraries_${package}_where)
        _libraries_fetched(_libraries_in_root "${${_libraries_variable}}")
        if(_libraries_in_root)
          set(_libraries_${package}_source fetched)
        endif()
      endforeach()
      unset(_libraries_variable)
      unset(_libraries_in_root)
      _libraries_report(${package} ${_libraries_${package}_source})
      set(_libraries_${package}_done TRUE)
    else()
      _libraries_fetch(${package})
      if("${_libraries_${package}_error}" STREQUAL "")
        set(_libraries_${package}_source fetched)
      else()
        set(_libraries_${package}_source missing)
        _libraries_missing(${package} "${_libraries_${package}_error}")
      endif()
    endif()
    set_property(GLOBAL PROPERTY _libraries_${package}_source ${_libraries_${package}_source})
  endif()

  if(_libraries_${package}_done OR _libraries_${package}_source STREQUAL "missing")
  elseif(_libraries_${package}_source STREQUAL "fetched")
    set(_libraries_${package}_saved_prefix_path "${CMAKE_PREFIX_PATH}")
    list(PREPEND CMAKE_PREFIX_PATH ${_libraries_root}/usr)
    find_package(${package} ${_libraries_${package}_args} QUIET BYPASS_PROVIDER)
    set(CMAKE_PREFIX_PATH "${_libraries_${package}_saved_prefix_path}")
    if(NOT ${package}_FOUND)
      set_property(GLOBAL PROPERTY _libraries_${package}_source missing)
      _libraries_shown(_libraries_${package}_dir "${FETCHED_LIBRARIES_DIR}")
      _libraries_missing(${package} "the copy fetched into ${_libraries_${package}_dir}/ does not give what \
${_libraries_${package}_call} looks for")
    elseif(_libraries_${package}_first)
      _libraries_report(${package} fetched)
    endif()
  else()
    find_package(${package} ${_libraries_${package}_args} QUIET BYPASS_PROVIDER)
    if(NOT ${package}_FOUND)
      set_property(GLOBAL PROPERTY _libraries_${package}_source missing)
      _libraries_missing(${package} "the system's does not give what ${_libraries_${package}_call} looks for")
    endif()
  endif()
  foreach(_libraries_variable args call source first done saved_prefix_path deb error dir)
    unset(_libraries_${package}_${_libraries_variable})
  endforeach()
  unset(_libraries_variable)
endmacro()

macro(pthread_lessons_provide_dependency method package)
  get_property(_libraries_busy GLOBAL PROPERTY _libraries_busy)
  if("${package}" IN_LIST _libraries_names AND NOT "${package}" IN_LIST _libraries_busy)
    set_property(GLOBAL APPEND PROPERTY _libraries_busy ${package})
    _libraries_find(${package} ${ARGN})
    get_property(_libraries_busy GLOBAL PROPERTY _libraries_busy)
    list(REMOVE_ITEM _libraries_busy ${package})
    set_property(GLOBAL PROPERTY _libraries_busy ${_libraries_busy})
  else()
    # CMake's own search, as without a provider. CMake skips it when
    # <package>_FOUND is already true on return (an earlier call found the
    # package), which would leave this call's version and targets
    # unchecked: clear it.
    unset(${package}_FOUND)
  endif()
  unset(_libraries_busy)
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER pthread_lessons_provide_dependency SUPPORTED_METHODS FIND_PACKAGE)

# missing_libraries(<out-var>): the find_package() names of the libraries
# asked for so far that could not be had.
function(missing_libraries out)
  get_property(missing GLOBAL PROPERTY MISSING_LIBRARIES)
  list(REMOVE_DUPLICATES missing)
  set(${out} ${missing} PARENT_SCOPE)
endfunction()

# leave_out(<what>): a part of the build left out for want of a library,
# named in the report at the end of the configure.
function(leave_out what)
  set_property(GLOBAL APPEND PROPERTY LEFT_OUT "${what}")
endfunction()

# At the end of the configure: with REQUIRE_LIBRARIES, one error that says
# how to get every missing library; without it, one line that says what was
# left out for want of them.
function(_libraries_conclude)
  missing_libraries(missing)
  if(NOT missing)
    return()
  endif()
  set(titles "")
  foreach(system debian fedora homebrew)
    set(${system} "")
  endforeach()
  foreach(package IN LISTS missing)
    list(APPEND titles ${_libraries_${package}_title})
    foreach(system debian fedora homebrew)
      list(APPEND ${system} ${_libraries_${package}_${system}})
    endforeach()
  endforeach()
  list(JOIN titles ", " titles)
  foreach(system debian fedora homebrew)
    list(JOIN ${system} " " ${system})
  endforeach()
  if(REQUIRE_LIBRARIES)
    message(FATAL_ERROR
      "Missing: ${titles} (the lines above say why). Install them:\n"
      "  Debian or Ubuntu: sudo apt-get install ${debian}\n"
      "  Fedora:           sudo dnf install ${fedora}\n"
      "  Homebrew:         brew install ${homebrew}\n"
      "or point CMAKE_PREFIX_PATH at the prefix of an installation of each "
      "(cmake -DCMAKE_PREFIX_PATH=/opt/local ...).")
  endif()
  get_property(left_out GLOBAL PROPERTY LEFT_OUT)
  if(left_out)
    list(JOIN left_out ", " left_out)
    message(NOTICE "Left out for want of ${titles}: ${left_out}; "
                   "`cmake --workflow --preset test` says how to get them.")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _libraries_conclude)
