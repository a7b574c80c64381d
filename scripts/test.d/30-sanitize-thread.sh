#!/usr/bin/env bash
# Runs the tests of the project's own threads (the link's I/O thread, tests/net)
# against a ThreadSanitizer build (TELVORA_SANITIZE=thread) in a build folder of
# its own, building only those tests. Debian's Qt is not built with TSan, so
# accesses that travel through Qt's event queue (a queued invokeMethod from the
# I/O thread) are invisible to it: it checks the project's own locking and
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
run_sanitized "$OUT" tsan -R '^net_tests$'
echo "thread sanitizer: nothing found"
