#!/usr/bin/env bash
# Runs the whole test suite against a build with AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer (TELVORA_SANITIZE=address, benchmarks off), in a
# build folder of its own, rebuilt incrementally. Every report ends the program
# that hit it, and any report, also from a program a test started, fails the step
# with the report shown. Nothing leaks at exit today, so there are no leak
# suppressions.
#   TELVORA_ASAN_DIR  build folder (default: the main build folder's name + "-asan")
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
OUT="$ASAN_BUILD"
# -O1 as the sanitizers advise: instrumented code at -O2 takes twice as long to
# compile, and the reports are the same. Only the test programs and what they
# start are built (telvora_tests), not the demo or the packaging files.
build_in "$OUT" -DTELVORA_SANITIZE=address -DTELVORA_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -- telvora_tests

REPORTS="$OUT/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
run_sanitized "$OUT" asan -j "$(nproc)"
echo "address and undefined behaviour sanitizers: nothing found"
