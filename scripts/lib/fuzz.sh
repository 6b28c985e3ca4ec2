# The steps that the scripts/fuzz-* entries of readers built from a few sources share; sourced
# by them, not run. libFuzzer under AddressSanitizer and UBSan, with clang 16 and its sanitizer
# runtimes (installed when missing): clang 14's concepts are too old for std::expected of
# libstdc++ 12, and clang 16 is told that its concepts suffice.
#
#   fuzz_prepare NAME               sets root, out (build/fuzz-NAME), cxx, flags, sanitize
#   fuzz_build_libs TARGET...       those library targets in $out/lib, instrumented
#   fuzz_compile OUTPUT SOURCE...   the harness and the sources it reads, with the libraries
#                                   named after them (paths or -l flags)
#   fuzz_run PROGRAM SECONDS MAX_LEN   fuzzes from $out/corpus for that long

fuzz_prepare() {
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  out="$root/build/fuzz-$1"
  cxx=clang++-16
  if ! command -v "$cxx" >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null | grep -q 'install ok installed'; then
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    echo "fuzz-$1: installing clang-16 libclang-rt-16-dev"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
  fi
  flags="-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-unknown-warning-option -g -O1 -fno-omit-frame-pointer"
  sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
  mkdir -p "$out/corpus"
}

fuzz_build_libs() {
  cmake -S "$root" -B "$out/lib" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="$flags $sanitize -fsanitize=fuzzer-no-link" \
    -DVANTOREL_TESTS=OFF -DVANTOREL_BENCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER= >/dev/null
  local target
  for target in "$@"; do cmake --build "$out/lib" --target "$target" -j2; done
}

fuzz_compile() {
  local output="$1"
  shift
  "$cxx" -std=gnu++2b $flags $sanitize -fsanitize=fuzzer -DVANTOREL_FUZZ_TARGET -I"$root" "$@" -o "$out/$output"
}

fuzz_run() {
  cd "$out"
  "./$1" -max_total_time="$2" -max_len="$3" -timeout=10 -rss_limit_mb=4096 corpus
}
