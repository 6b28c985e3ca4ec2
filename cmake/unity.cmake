# Unity builds of product libraries: CMake compiles a library's sources in batches, each one
# translation unit that includes several .cpp files, so that the heavy headers they share
# (Asio, Boost.JSON, the engine's templates) are parsed and their inline code compiled once
# per batch instead of once per file. Batches stay small, so that a build on two cores still
# finds work for both and rebuilding after an edit stays short. The release preset makes them
# bigger (16 files): that tree is mostly built whole from a cold start (scripts/run-example), where
# fewer, bigger units cost less in all, while edits are rebuilt in the debug tree. Off with
# -DVANTOREL_UNITY=OFF (one unit per file, as before).
option(VANTOREL_UNITY "Compile product libraries in unity batches" ON)
set(VANTOREL_UNITY_BATCH 6 CACHE STRING "Source files per unity batch")

# Precompiled headers (the release preset turns them on): the system headers that most product
# units include (the standard library's common parts, fmt, Boost.JSON's values, Asio's executors,
# awaitables and timers) are parsed once, into one precompiled header that every product library
# reuses, instead of once per unit. Only system headers: an edit of the project's own headers
# rebuilds no precompiled header. The header is made by `vantorel_pch` (support/CMakeLists.txt),
# a target with no options, definitions or warnings but those that every library has, since g++
# refuses (-Winvalid-pch, an error under -Werror) a precompiled header made with a definition
# the unit lacks, or without one that it tests and the unit defines. With ccache, units that use it are cached only with
# CCACHE_SLOPPINESS=pch_defines,time_macros (set by the scripts that build).
option(VANTOREL_PCH "Precompile the system headers most product units include" OFF)
set(VANTOREL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex>
  <optional> <span> <sstream> <string> <string_view> <unordered_map> <variant> <vector>
  <fmt/core.h> <fmt/format.h>
  <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/value.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/use_awaitable.hpp>)

# vantorel_unity(<target> [ALONE <files...>] [NO_PCH <files...>])
# ALONE: files compiled on their own, outside every batch, because their file-local names clash
# with another file's.
# NO_PCH: files compiled on their own and without the precompiled headers (compiled parts of
# libraries, embedded data), so that they neither wait for it nor load it.
function(vantorel_unity target)
  cmake_parse_arguments(U "" "" "ALONE;NO_PCH" ${ARGN})
  if(VANTOREL_PCH)
    target_precompile_headers(${target} REUSE_FROM vantorel_pch)
    # Boost.JSON's usage requirements define its and Boost.Container's *_NO_LIB (for MSVC's
    # automatic linking, which g++ has not), which its headers test: every unit that uses the
    # header defines them, as the header was made.
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:Boost::json,INTERFACE_COMPILE_DEFINITIONS>)
    foreach(file ${U_NO_PCH})
      if(NOT IS_ABSOLUTE ${file})
        set(file ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      endif()
      set_source_files_properties(${file} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endforeach()
  endif()
  list(APPEND U_ALONE ${U_NO_PCH})
  if(NOT VANTOREL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTOREL_UNITY_BATCH})
  # g++ warns when a type of an included file uses a type of the anonymous namespace (meant
  # for headers); in a batch every .cpp but the first is an included file, and every coroutine
  # frame or template instance over a file-local type would warn. Headers keep the warning in
  # every unit compiled alone (the test programs include them all).
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  foreach(file ${U_ALONE})
    if(NOT IS_ABSOLUTE ${file})
      set(file ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endif()
    set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
