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
build_in "$OUT" -DTELVORA_SANITIZE=address -DTELVORA_BUILD_BENCH=OFF

REPORTS="$OUT/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
status=0
(cd "$OUT" && ctest --output-on-failure -j "$(nproc)" --timeout 600) >"$OUT/ctest-asan.log" 2>&1 || status=1
grep -E '^[0-9]+% tests passed|^The following tests FAILED|^\s+[0-9]+ - ' "$OUT/ctest-asan.log" || true
if compgen -G "$REPORTS/*" >/dev/null; then
  for report in "$REPORTS"/*; do
    echo "---- $(basename "$report")"
    cat "$report"
  done
  echo "sanitizer reports above (full test log: $OUT/ctest-asan.log)" >&2
  exit 1
fi
if ((status)); then
  tail -n 200 "$OUT/ctest-asan.log"
  echo "tests failed under AddressSanitizer (full log: $OUT/ctest-asan.log)" >&2
  exit 1
fi
echo "address and undefined behaviour sanitizers: nothing found"
