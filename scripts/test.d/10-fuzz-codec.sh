#!/usr/bin/env bash
# Fuzzes the MQTT receive parser for a bounded time with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer; fails when the fuzzer finds anything.
# Built with clang apart from the main (g++) build, and only rebuilt when a source changed.
#   TELVORA_FUZZ_SECONDS  fuzzing time (default 45, at most 60)
#   TELVORA_FUZZ_DIR      build and scratch folder (default <repo>/build-fuzz)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUT="${TELVORA_FUZZ_DIR:-$ROOT/build-fuzz}"
SECONDS_TO_RUN="${TELVORA_FUZZ_SECONDS:-45}"
((SECONDS_TO_RUN > 60)) && SECONDS_TO_RUN=60

CXX="${TELVORA_FUZZ_CXX:-$(command -v clang++ || command -v clang++-14)}"
QT_FLAGS=$(pkg-config --cflags Qt6Core)
QT_LIBS=$(pkg-config --libs Qt6Core)
SAN="-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all"
FLAGS="-std=c++20 -O1 -g -fPIC -fno-omit-frame-pointer -I$ROOT/src $QT_FLAGS"

mkdir -p "$OUT/obj" "$OUT/corpus" "$OUT/artifacts"
HEADERS=("$ROOT"/src/mqtt/codec/*.h)
BIN="$OUT/parser_fuzz"
relink=0

# Compiles one source unless its object is newer than it and every codec header.
compile() {
  local src="$1" obj="$OUT/obj/$(basename "${1%.cpp}").o" dep
  local stale=0
  [[ -f "$obj" ]] || stale=1
  for dep in "$src" "${HEADERS[@]}" "$0"; do
    [[ "$dep" -nt "$obj" ]] && stale=1
  done
  if ((stale)); then
    echo "compiling $(basename "$src")"
    # shellcheck disable=SC2086
    "$CXX" $FLAGS $SAN -c "$src" -o "$obj"
    relink=1
  fi
  OBJS+=("$obj")
}

OBJS=()
for src in "$ROOT"/src/mqtt/codec/*.cpp "$ROOT"/fuzz/codec/ParserFuzz.cpp; do
  compile "$src"
done
if ((relink)) || [[ ! -x "$BIN" ]]; then
  # shellcheck disable=SC2086
  "$CXX" $SAN "${OBJS[@]}" $QT_LIBS -o "$BIN"
fi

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
