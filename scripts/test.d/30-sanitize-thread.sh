#!/usr/bin/env bash
# Runs the tests of the project's own threads (the link's reader thread, tests/net)
# against a ThreadSanitizer build (TELVORA_SANITIZE=thread) in a build folder of
# its own, building only those tests. Debian's Qt is not built with TSan, so
# accesses that travel through Qt's event queue (a queued invokeMethod from the
# reader thread) are invisible to it: it checks the project's own locking and
# hand-over between threads, not what Qt does with them. Suppressing Qt's races
# instead would hide real ones too; there are no suppressions.
#   TELVORA_TSAN_DIR  build folder (default: the main build folder's name + "-tsan")
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
OUT="$TSAN_BUILD"
build_in "$OUT" -DTELVORA_SANITIZE=thread -DTELVORA_BUILD_BENCH=OFF -DTELVORA_BUILD_SERVER=OFF -- net_tests

REPORTS="$OUT/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export QT_QPA_PLATFORM=offscreen
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$REPORTS/tsan"
status=0
(cd "$OUT" && ctest --output-on-failure -R '^net_tests$' --timeout 600) >"$OUT/ctest-tsan.log" 2>&1 || status=1
grep -E '^[0-9]+% tests passed' "$OUT/ctest-tsan.log" || true
if compgen -G "$REPORTS/*" >/dev/null; then
  for report in "$REPORTS"/*; do
    echo "---- $(basename "$report")"
    cat "$report"
  done
  echo "ThreadSanitizer reports above (full test log: $OUT/ctest-tsan.log)" >&2
  exit 1
fi
if ((status)); then
  tail -n 200 "$OUT/ctest-tsan.log"
  echo "tests failed under ThreadSanitizer (full log: $OUT/ctest-tsan.log)" >&2
  exit 1
fi
echo "thread sanitizer: nothing found"
