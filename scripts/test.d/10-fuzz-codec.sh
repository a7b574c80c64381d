#!/usr/bin/env bash
# Fuzzes the MQTT receive parser for a bounded time with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer; fails when the fuzzer finds anything.
# Built with clang in a CMake build of its own (TELVORA_FUZZ=ON, only the codec and
# the fuzzer), apart from the main (g++) build, and rebuilt incrementally.
#   TELVORA_FUZZ_SECONDS  fuzzing time (default 45, at most 60)
#   TELVORA_FUZZ_DIR      build and scratch folder (default: the main build folder's name + "-fuzz")
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
OUT="$FUZZ_BUILD"
SECONDS_TO_RUN="${TELVORA_FUZZ_SECONDS:-45}"
((SECONDS_TO_RUN > 60)) && SECONDS_TO_RUN=60

CXX="${TELVORA_FUZZ_CXX:-$(command -v clang++ || command -v clang++-14)}"
CC="${TELVORA_FUZZ_CC:-$(command -v clang || command -v clang-14)}"
build_in "$OUT" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" -DTELVORA_FUZZ=ON \
  -DTELVORA_BUILD_TESTS=OFF -DTELVORA_BUILD_BENCH=OFF -DTELVORA_BUILD_SERVER=OFF -- parser_fuzz
BIN="$OUT/fuzz/parser_fuzz"
mkdir -p "$OUT/corpus" "$OUT/artifacts"

# New inputs go to the scratch corpus (first folder); the seeds in the repo stay as they are.
echo "fuzzing the MQTT parser for ${SECONDS_TO_RUN}s"
"$BIN" "$OUT/corpus" "$ROOT/fuzz/codec/corpus" \
  -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -artifact_prefix="$OUT/artifacts/" -print_final_stats=1 >"$OUT/fuzz.log" 2>&1 || {
  status=$?
  tail -n 60 "$OUT/fuzz.log"
  echo "parser fuzzing found a problem (exit $status); the input is in $OUT/artifacts/" >&2
  exit 1
}
grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::new_units_added)' "$OUT/fuzz.log" || true
echo "parser fuzzing: nothing found"
