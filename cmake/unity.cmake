# Unity builds of product libraries: CMake compiles a library's sources in batches, each one
# translation unit that includes several .cpp files, so that the heavy headers they share
# (Asio, Boost.JSON, the engine's templates) are parsed and their inline code compiled once
# per batch instead of once per file. Batches of 12 files: a cold build (CI's, from a fresh
# clone on two cores) is bound by the units' total CPU, and the largest library still leaves
# both cores several units to share; an edit recompiles up to 12 files' worth. The release preset
# makes them bigger (32 files): that tree is mostly built whole from a cold start
# (scripts/run-example), where fewer, bigger units cost less in all, while edits are rebuilt in
# the debug tree (32 against 16, side by side, compile cache off: 10-15% less CPU time for the
# libraries of more than 16 files, e.g. exec-graph-connector 114 -> 98 CPU seconds). Off with
# -DVANTOREL_UNITY=OFF (one unit per file, as before).
option(VANTOREL_UNITY "Compile product libraries in unity batches" ON)
set(VANTOREL_UNITY_BATCH 12 CACHE STRING "Source files per unity batch")

# vantorel_unity(<target> [ALONE <files...>])
# ALONE: files compiled on their own, outside every batch, because their file-local names clash
# with another file's.
function(vantorel_unity target)
  cmake_parse_arguments(U "" "" "ALONE" ${ARGN})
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
