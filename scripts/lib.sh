# Shared by the scripts: paths, and installing what is missing.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TELVORA_BUILD_DIR:-$ROOT/build}"
# The separately configured builds of scripts/test.d sit next to the main one
# unless given folders of their own.
FUZZ_BUILD="${TELVORA_FUZZ_DIR:-$BUILD-fuzz}"
ASAN_BUILD="${TELVORA_ASAN_DIR:-$BUILD-asan}"
TSAN_BUILD="${TELVORA_TSAN_DIR:-$BUILD-tsan}"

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

# build_in DIR [cmake options...] [-- targets...]
# Configures DIR once with the options, then builds the targets (all when none) incrementally.
build_in() {
  local dir="$1" options=() targets=() target
  shift
  while (($#)) && [[ "$1" != "--" ]]; do options+=("$1"); shift; done
  (($#)) && shift
  for target in "$@"; do targets+=(--target "$target"); done
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
  fi
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}

# Configures once, then builds incrementally.
build() {
  build_in "$BUILD"
}
