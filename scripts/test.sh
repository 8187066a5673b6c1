#!/usr/bin/env bash
# The whole test run: setup, then two builds and their tests.
#   build/gcc    g++, warnings as errors, every unit test
#   build/clang  clang with AddressSanitizer and UndefinedBehaviorSanitizer
#                and with asserts on (no NDEBUG), every unit test again, then
#                each fuzz target for a few seconds
# At the end it lists every test that was skipped and why (a peer that could
# not be had, a long case not asked for), so that a green run hides nothing.
# NEVRIK_TEST_LONG=1 turns on the long-running cases; NEVRIK_FUZZ_SECONDS sets
# the time per fuzz target (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

jobs=$(nproc)
# The test programs mostly wait on their children and servers, so at least
# four run at once, also on two cores.
test_jobs=$((jobs < 4 ? 4 : jobs))
fuzz_seconds=${NEVRIK_FUZZ_SECONDS:-5}

# Runs a build's tests, each GoogleTest program writing its report into
# <build>/test-reports for the list of skipped tests.
run_tests() {
  local build=$1
  rm -rf "$build/test-reports"
  mkdir -p "$build/test-reports"
  GTEST_OUTPUT="xml:$root/$build/test-reports/" ctest --test-dir "$build" --output-on-failure -j "$test_jobs"
}

# "<build>: Suite.Test: why" for every skipped test in a build's reports.
list_skipped() {
  local build=$1 f
  for f in "$build"/test-reports/*.xml; do
    [[ -e $f ]] || continue
    awk -v build="$build" '
      function unxml(s) {
        gsub(/&#x0A;/, " ", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
        gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&amp;/, "\\&", s)
        return s
      }
      function attr(line, name,   m) {
        if (match(line, " " name "=\"[^\"]*\"")) return substr(line, RSTART + length(name) + 3, RLENGTH - length(name) - 4)
        return ""
      }
      /<testcase / && /result="skipped"/ { test = attr($0, "classname") "." attr($0, "name"); next }
      test != "" && /<skipped / {
        why = unxml(attr($0, "message"))
        sub(/^[^ ]*:[0-9]+ /, "", why)  # the file and line of the skip
        print build ": " test ": " why
        test = ""
      }' "$f"
  done
}

# Neither build writes full debug information, a quarter of the compile time:
# the g++ build needs only the tests' answers, and the sanitizer build's
# line tables are enough for the file and line of each frame of a report.
# Both compile each test program's sources in batches (NEVRIK_UNITY_TESTS),
# which halves the tests' compile time.
cmake -S . -B build/gcc -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  -DNEVRIK_WERROR=ON -DNEVRIK_UNITY_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
cmake --build build/gcc -j "$jobs"
run_tests build/gcc

cmake -S . -B build/clang -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DNEVRIK_WERROR=ON -DNEVRIK_SANITIZE=ON -DNEVRIK_FUZZ=ON -DNEVRIK_UNITY_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only"
cmake --build build/clang -j "$jobs"
run_tests build/clang

# One fuzz target for its time; on a failure its log's end and nonzero.
fuzz_one() {
  local t=$1 name corpus seeds=()
  name=$(basename "$t")
  corpus=build/clang/fuzz-corpus/$name
  mkdir -p "$corpus"
  [[ -d fuzz/seeds/$name ]] && seeds=("$root/fuzz/seeds/$name")
  echo "fuzz: $name for ${fuzz_seconds}s"
  "$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" "${seeds[@]}" >"build/clang/$name.log" 2>&1 || {
    tail -50 "build/clang/$name.log"
    echo "fuzz target $name failed"
    return 1
  }
}

# The targets run one per core at a time: each is one process for a fixed
# time, so side by side each still gets its seconds.
if [[ -d build/clang/fuzz ]]; then
  mapfile -t targets < <(find build/clang/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
  failed=0
  for t in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || failed=1; done
    fuzz_one "$t" &
  done
  while (($(jobs -rp | wc -l) > 0)); do wait -n || failed=1; done
  wait || failed=1
  ((failed == 0)) || exit 1
fi
mapfile -t skipped < <(list_skipped build/gcc; list_skipped build/clang)
if ((${#skipped[@]})); then
  echo "skipped tests (${#skipped[@]}):"
  printf '  %s\n' "${skipped[@]}"
fi
echo "all tests passed"
