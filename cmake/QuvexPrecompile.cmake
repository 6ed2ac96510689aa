# Precompiled headers: the standard, Boost and GoogleTest headers that most
# files reach, directly or through the project's own headers, are parsed once
# per target instead of once per file; they are about half of a test file's
# compile time. They are added in front of every file of the target, and each
# file still includes what it uses, so a build with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON compiles the same code.
#
# The test programs have them in every build. The libraries have them only
# with clang, which reads a precompiled header lazily, so that a file pays for
# what it uses of it: GCC loads the whole, which costs the libraries' lighter
# files more than it saves them.

set(QX_PRECOMPILED_HEADERS
  <algorithm> <atomic> <chrono> <fstream> <functional> <map> <memory> <mutex> <set>
  <sstream> <stdexcept> <string> <thread> <vector>
  <boost/bind/bind.hpp> <boost/function.hpp> <boost/make_shared.hpp> <boost/operators.hpp>
  <boost/scoped_ptr.hpp> <boost/shared_ptr.hpp> <boost/system/system_error.hpp>
  <boost/date_time/posix_time/posix_time_types.hpp>
  <boost/filesystem/operations.hpp> <boost/filesystem/path.hpp>
  <boost/thread/condition_variable.hpp> <boost/thread/mutex.hpp> <boost/thread/thread.hpp>)

# quvex_precompile(TARGET [TESTS]): precompiles the headers above (and
# GoogleTest's with TESTS) for TARGET when it has enough files for the one
# parse to pay for itself.
function(quvex_precompile target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count LESS 6)
    return()
  endif()
  set(headers ${QX_PRECOMPILED_HEADERS})
  if(ARG_TESTS)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# quvex_precompile_library(TARGET): the same for a library, with clang only.
function(quvex_precompile_library target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    quvex_precompile(${target})
  endif()
endfunction()
