#!/usr/bin/env bash
# The whole test run: setup, then two builds and their tests.
#   build/gcc    g++, warnings as errors, every unit test
#   build/clang  clang with AddressSanitizer and UndefinedBehaviorSanitizer,
#                every unit test again, then each fuzz target for a few seconds
# NEVRIK_TEST_LONG=1 turns on the long-running cases; NEVRIK_FUZZ_SECONDS sets
# the time per fuzz target (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${NEVRIK_FUZZ_SECONDS:-5}

cmake -S . -B build/gcc -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  -DNEVRIK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/gcc -j "$jobs"
ctest --test-dir build/gcc --output-on-failure -j "$jobs"

cmake -S . -B build/clang -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DNEVRIK_WERROR=ON -DNEVRIK_SANITIZE=ON -DNEVRIK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/clang -j "$jobs"
ctest --test-dir build/clang --output-on-failure -j "$jobs"

if [[ -d build/clang/fuzz ]]; then
  mapfile -t targets < <(find build/clang/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
  for t in "${targets[@]}"; do
    name=$(basename "$t")
    corpus=build/clang/fuzz-corpus/$name
    mkdir -p "$corpus"
    seeds=()
    [[ -d fuzz/seeds/$name ]] && seeds=("$root/fuzz/seeds/$name")
    echo "fuzz: $name for ${fuzz_seconds}s"
    "$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"build/clang/$name.log" 2>&1 || {
      tail -50 "build/clang/$name.log"
      echo "fuzz target $name failed"
      exit 1
    }
  done
fi
echo "all tests passed"
