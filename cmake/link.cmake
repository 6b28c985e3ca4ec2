# How the programs link their libraries. With VANTOREL_STATIC_DEPS (the default) every
# library that this system has as a static archive is linked statically, fmt and toml++ are
# compiled in (support/fmt_impl.cpp, support/toml_impl.cpp), and spdlog is used as a
# header-only library: a program then loads a handful of shared objects at start-up instead
# of some thirty, whose symbol relocations were most of the work of a short run
# (`vantorel-agent --help`). Programs link libstdc++ shared, except those that
# vantorel_static_runtime names: the DDS library (which loads its own libstdc++) must not be
# among their link dependencies (the ROS 2 layer loads it at run time), since at link time
# the program would lend it some of its own copy's symbols.
#
# Included before the components; the find modules read the *_USE_STATIC_LIBS variables.

option(VANTOREL_STATIC_DEPS "Link libraries that have static archives statically" ON)

if(VANTOREL_STATIC_DEPS)
  set(Boost_USE_STATIC_LIBS ON)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS ON)
  # A build directory configured before kept the shared libraries its find modules cached.
  foreach(cached OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY ZLIB_LIBRARY_RELEASE)
    if(${cached} MATCHES "\\.so")
      unset(${cached} CACHE)
    endif()
  endforeach()
endif()

# The static archive `lib<name>.a`, or a fatal error naming the package that provides it.
function(vantorel_static_archive out name package)
  find_library(${out} NAMES lib${name}.a)
  if(NOT ${out})
    message(FATAL_ERROR "lib${name}.a not found: install ${package} (scripts/setup)")
  endif()
  set(${out} ${${out}} PARENT_SCOPE)
endfunction()

# vantorel_archive: libarchive, for reading zip archives. Statically, with the libraries its
# zip reader needs.
function(vantorel_add_archive_target)
  if(TARGET vantorel_archive)
    return()
  endif()
  add_library(vantorel_archive INTERFACE IMPORTED GLOBAL)
  if(VANTOREL_STATIC_DEPS)
    find_path(VANTOREL_ARCHIVE_INCLUDE archive.h REQUIRED)
    vantorel_static_archive(VANTOREL_ARCHIVE_A archive libarchive-dev)
    vantorel_static_archive(VANTOREL_NETTLE_A nettle nettle-dev)
    vantorel_static_archive(VANTOREL_LZMA_A lzma liblzma-dev)
    vantorel_static_archive(VANTOREL_BZ2_A bz2 libbz2-dev)
    vantorel_static_archive(VANTOREL_ZSTD_A zstd libzstd-dev)
    vantorel_static_archive(VANTOREL_Z_A z zlib1g-dev)
    target_include_directories(vantorel_archive INTERFACE ${VANTOREL_ARCHIVE_INCLUDE})
    target_link_libraries(vantorel_archive INTERFACE ${VANTOREL_ARCHIVE_A} ${VANTOREL_NETTLE_A} ${VANTOREL_LZMA_A}
                                                     ${VANTOREL_BZ2_A} ${VANTOREL_ZSTD_A} ${VANTOREL_Z_A})
  else()
    find_package(LibArchive REQUIRED)
    target_link_libraries(vantorel_archive INTERFACE LibArchive::LibArchive)
  endif()
endfunction()

# vantorel_sodium: libsodium, for the upgrade's signatures; statically when linking statically.
function(vantorel_add_sodium_target)
  if(TARGET vantorel_sodium)
    return()
  endif()
  add_library(vantorel_sodium INTERFACE IMPORTED GLOBAL)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSODIUM REQUIRED libsodium)
  if(VANTOREL_STATIC_DEPS)
    vantorel_static_archive(VANTOREL_SODIUM_A sodium libsodium-dev)
    target_include_directories(vantorel_sodium INTERFACE ${LIBSODIUM_INCLUDE_DIRS})
    target_link_libraries(vantorel_sodium INTERFACE ${VANTOREL_SODIUM_A})
  else()
    pkg_check_modules(LIBSODIUM_SHARED REQUIRED IMPORTED_TARGET libsodium)
    target_link_libraries(vantorel_sodium INTERFACE PkgConfig::LIBSODIUM_SHARED)
  endif()
endfunction()

# vantorel_toml: toml++, compiled in when linking statically (include it through support/toml.hpp).
function(vantorel_add_toml_target)
  if(TARGET vantorel_toml)
    return()
  endif()
  add_library(vantorel_toml INTERFACE IMPORTED GLOBAL)
  if(VANTOREL_STATIC_DEPS)
    find_path(VANTOREL_TOML_INCLUDE toml++/toml.h REQUIRED)
    target_include_directories(vantorel_toml INTERFACE ${VANTOREL_TOML_INCLUDE})
    # The parser is compiled once, in support_toml (support/toml_impl.cpp).
    target_compile_definitions(vantorel_toml INTERFACE TOML_HEADER_ONLY=0)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET GLOBAL tomlplusplus)
    target_link_libraries(vantorel_toml INTERFACE PkgConfig::TOMLPLUSPLUS)
  endif()
  # support/toml.hpp's reader, support_toml (made by support/CMakeLists.txt).
  target_link_libraries(vantorel_toml INTERFACE support_toml)
endfunction()

# vantorel_edit: libedit, for the debugger's line editor; statically with the terminal and
# BSD libraries it uses.
function(vantorel_add_edit_target)
  if(TARGET vantorel_edit)
    return()
  endif()
  add_library(vantorel_edit INTERFACE IMPORTED GLOBAL)
  find_package(PkgConfig REQUIRED)
  if(VANTOREL_STATIC_DEPS)
    pkg_check_modules(LIBEDIT REQUIRED libedit)
    vantorel_static_archive(VANTOREL_EDIT_A edit libedit-dev)
    vantorel_static_archive(VANTOREL_TINFO_A tinfo libncurses-dev)
    vantorel_static_archive(VANTOREL_BSD_A bsd libbsd-dev)
    vantorel_static_archive(VANTOREL_MD_A md libmd-dev)
    target_include_directories(vantorel_edit INTERFACE ${LIBEDIT_INCLUDE_DIRS})
    target_link_libraries(vantorel_edit INTERFACE ${VANTOREL_EDIT_A} ${VANTOREL_TINFO_A} ${VANTOREL_BSD_A}
                                                  ${VANTOREL_MD_A})
  else()
    pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
    target_link_libraries(vantorel_edit INTERFACE PkgConfig::LIBEDIT)
  endif()
endfunction()

# A program that starts often and talks only C interfaces to the shared objects it loads
# (the DDS library, native plugins) links libstdc++ statically: the loader's relocations of
# libstdc++.so were half of a short run's instructions. The objects it loads may bring their
# own libstdc++; no C++ object crosses between the two. Not in sanitizer builds: their
# runtimes link libstdc++.so, and the program exports its symbols to them.
function(vantorel_static_runtime target)
  if(VANTOREL_STATIC_DEPS AND NOT VANTOREL_SANITIZE AND NOT VANTOREL_TSAN)
    target_link_options(${target} PRIVATE -static-libstdc++)
  endif()
endfunction()

# The product's programs allocate through mimalloc, linked ahead of the C library so that every
# malloc of the process (its own, libstdc++'s, the shared objects it loads) is mimalloc's.
# Loading a large graph makes millions of small allocations and few frees: glibc's malloc takes
# nearly 200 instructions for each of them (its per-thread caches are empty while nothing is
# freed, and every chunk is carved from the top of the arena), mimalloc some 20 from a page of
# blocks of that size, with no header beside each block. Not in sanitizer builds: their
# runtimes bring their own allocator.
function(vantorel_fast_malloc)
  if(VANTOREL_SANITIZE OR VANTOREL_TSAN)
    return()
  endif()
  find_library(VANTOREL_MIMALLOC NAMES mimalloc)
  if(NOT VANTOREL_MIMALLOC)
    message(FATAL_ERROR "libmimalloc not found: install libmimalloc-dev (scripts/setup)")
  endif()
  foreach(target ${ARGN})
    target_link_libraries(${target} PRIVATE ${VANTOREL_MIMALLOC})
  endforeach()
endfunction()
