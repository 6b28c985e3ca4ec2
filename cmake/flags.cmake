# Compiler flags shared by every target of the project.
add_library(vantorel_flags INTERFACE)
target_compile_options(vantorel_flags INTERFACE
  -ffp-contract=off
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wno-missing-field-initializers
  # g++ 12 pairs the operator delete of a coroutine frame with the wrong operator new
  # when the frame type brings its own allocator (every Asio awaitable), and warns.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
)
target_include_directories(vantorel_flags INTERFACE ${PROJECT_SOURCE_DIR})
# Asio's and Beast's code that is no template is compiled once, in support/asio.cpp,
# support/beast.cpp and support/net/asio_ssl.cpp, instead of in every unit that includes them.
# Every unit must agree on it (an inline definition and an outside one of the same function
# would clash), hence here.
target_compile_definitions(vantorel_flags INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
if(VANTOREL_WERROR)
  target_compile_options(vantorel_flags INTERFACE -Werror)
endif()
if(VANTOREL_SANITIZE)
  target_compile_options(vantorel_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(vantorel_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VANTOREL_TSAN)
  target_compile_options(vantorel_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vantorel_flags INTERFACE -fsanitize=thread)
  # Asio's std::atomic reference counts pair a release decrement with an acquire fence, which
  # ThreadSanitizer does not model: every executor copy released on another thread would be
  # reported as a race. Asio's fallback counters are read-modify-writes that it does model.
  # Every translation unit that includes Asio must agree on this, hence here.
  target_compile_definitions(vantorel_flags INTERFACE BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()

# How test and benchmark programs link (the product's executables keep the defaults):
# - with lld where it is installed (scripts/setup installs it): on the large sanitized test
#   programs, two fifths of the default linker's CPU time and a fifth of its wall time;
# - as position-dependent executables (outside ThreadSanitizer builds): a sanitized test program
#   carries millions of relative relocations that the loader would apply at every start, and
#   ctest starts one process per test case (0.2 s of CPU each).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VANTOREL_HAVE_LLD)
add_library(vantorel_test_link INTERFACE)
if(VANTOREL_HAVE_LLD)
  target_link_options(vantorel_test_link INTERFACE -fuse-ld=lld)
endif()
if(NOT VANTOREL_TSAN)
  target_link_options(vantorel_test_link INTERFACE -no-pie)
endif()
