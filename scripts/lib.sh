# Shared by the scripts: paths, and installing what is missing.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TELVORA_BUILD_DIR:-$ROOT/build}"
# The separately configured builds of scripts/test.d sit next to the main one
# unless given folders of their own.
FUZZ_BUILD="${TELVORA_FUZZ_DIR:-$BUILD-fuzz}"
ASAN_BUILD="${TELVORA_ASAN_DIR:-$BUILD-asan}"
TSAN_BUILD="${TELVORA_TSAN_DIR:-$BUILD-tsan}"
# ccache (when the build found it) shares compiled files between build folders of this checkout.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# Installs the Debian packages of scripts/packages.txt that are not installed yet.
ensure_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < "$ROOT/scripts/packages.txt"
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The scripts' builds are optimised with line tables only: enough for every
# backtrace and sanitizer report, and a third less compile time than full debug
# information, which only a debugger needs (configure a folder of your own for that).
# A build's own options come later and may set these flags again.
SCRIPT_FLAGS=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# build_in DIR [cmake options...] [-- targets...]
# Configures DIR once with the options, then builds the targets (all when none) incrementally.
build_in() {
  local dir="$1" options=() targets=() target
  shift
  while (($#)) && [[ "$1" != "--" ]]; do options+=("$1"); shift; done
  (($#)) && shift
  for target in "$@"; do targets+=(--target "$target"); done
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${SCRIPT_FLAGS[@]}" "${options[@]}"
  fi
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}

# Configures once, then builds incrementally.
build() {
  build_in "$BUILD"
}

# Runs ctest in a sanitized build folder with the given ctest arguments; the
# sanitizer options must write their reports under "$1/sanitizer-reports".
# Fails, showing every report, when a report was written (also by a program a
# test started) or a test failed.
#   run_sanitized BUILD_DIR NAME [ctest arguments...]
run_sanitized() {
  local out="$1" name="$2" status=0 report
  shift 2
  (cd "$out" && ctest --output-on-failure --timeout 600 "$@") >"$out/ctest-$name.log" 2>&1 || status=1
  grep -E '^[0-9]+% tests passed|^The following tests FAILED|^\s+[0-9]+ - ' "$out/ctest-$name.log" || true
  if compgen -G "$out/sanitizer-reports/*" >/dev/null; then
    for report in "$out"/sanitizer-reports/*; do
      echo "---- $(basename "$report")"
      cat "$report"
    done
    echo "$name sanitizer reports above (full test log: $out/ctest-$name.log)" >&2
    return 1
  fi
  if ((status)); then
    tail -n 200 "$out/ctest-$name.log"
    echo "tests failed under the $name sanitizer (full log: $out/ctest-$name.log)" >&2
    return 1
  fi
}
