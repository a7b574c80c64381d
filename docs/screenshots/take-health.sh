#!/usr/bin/env bash
# Takes the connection-state screenshots in this folder: the SERVERS list with
# one account online on a local server and one whose server is down, and the
# first screen of a profile without accounts. Same set-up as take.sh (broker
# with the routing plugin, demo backend, throwaway profiles), driven with xdotool.
#
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take-health.sh      # English
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take-health.sh de   # German
set -euo pipefail
OUT="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$OUT/../.." && pwd)"
BUILD="${TELVORA_BUILD_DIR:-$ROOT/build}"
PLUGIN="$BUILD/server/telvora_route.so"
BACKEND="$BUILD/server/telvora_demo_backend"
PROGRAM="$BUILD/src/app/telvora"
WORK="$(mktemp -d -t telvora-shots.XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done; rm -rf "$WORK"; }
trap cleanup EXIT
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
BACKEND_USER="telvora-backend"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$WORK/backend.pw"; echo >> "$WORK/backend.pw"
PORT=$((20000 + RANDOM % 40000))
DOWN=$((PORT + 1)) # nothing listens here: that account's server is down
{
  echo "per_listener_settings false"; echo "allow_anonymous true"; echo "persistence false"; echo "log_dest stderr"
  [[ $(id -u) -eq 0 ]] && echo "user root"
  echo "plugin $PLUGIN"; echo "plugin_opt_backend_user $BACKEND_USER"
  echo "plugin_opt_backend_password_file $WORK/backend.pw"; echo "listener $PORT 127.0.0.1"
} > "$WORK/mosquitto.conf"
/usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >> "$WORK/mosquitto.log" 2>&1 & pids+=("$!")
for i in $(seq 100); do accepts "$PORT" && break; sleep 0.05; done
"$BACKEND" --host 127.0.0.1 --port "$PORT" --user "$BACKEND_USER" --password-file "$WORK/backend.pw" > "$WORK/backend.log" 2>&1 & pids+=("$!")
for i in $(seq 100); do grep -q serving "$WORK/backend.log" 2>/dev/null && break; sleep 0.1; done

profile() {
  export HOME="$WORK/$1" XDG_CONFIG_HOME="$WORK/$1/.config" XDG_DATA_HOME="$WORK/$1/.local/share"
  DB_DIR="$HOME/Documents/telvora/database"; mkdir -p "$DB_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
}
shoot() { sleep "${2:-0.8}"; import -window "$WIN" "$OUT/$1.png"; echo "shot $1"; }
click() { xdotool mousemove --window "$WIN" "$1" "$2" click 1; }
run_program() {
  "$PROGRAM" & APP=$!; pids+=("$APP")
  WIN=""
  for i in $(seq 100); do WIN=$(xdotool search --name "Ostrival telvora" 2>/dev/null | head -1 || true); [[ -n "$WIN" ]] && break; sleep 0.1; done
  [[ -n "$WIN" ]] || { echo "no window"; exit 1; }
}
stop_program() { kill "$APP"; wait "$APP" 2>/dev/null || true; }

suffix=""
if [[ "${1:-en}" == de ]]; then export LANG=de_DE.UTF-8; suffix="-de"; else export LANG=en_US.UTF-8; fi

# A profile with two accounts: the local server, and one whose server is down.
profile mixed
ID="{$(tr 'a-f' 'A-F' < /proc/sys/kernel/random/uuid)}"
ID2="{$(tr 'a-f' 'A-F' < /proc/sys/kernel/random/uuid)}"
sqlite3 "$DB_DIR/telvora.db" <<SQL
CREATE TABLE IF NOT EXISTS telvora (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, version VARCHAR(255));
CREATE TABLE IF NOT EXISTS servers (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, host VARCHAR(255) NOT NULL, port INTEGER, username VARCHAR(255) NOT NULL, password VARCHAR(255) NOT NULL, description TEXT, enabled Integer NOT NULL, deleted Integer NOT NULL);
INSERT INTO servers VALUES ('$ID', '127.0.0.1', $PORT, 'DEMO\\newcomer', '{credential-store}', 'Local demo server', 1, 0);
INSERT INTO servers VALUES ('$ID2', '127.0.0.1', $DOWN, 'DEMO\\night-shift', '{credential-store}', 'A server that is down', 1, 0);
SQL
run_program
sleep 4
click 240 "${TAB_Y:-97}"       # SERVERS, under the header and the offline bar
shoot "servers-health$suffix" 1
click 190 250                  # the second account, in the editor with its state
shoot "editor-health$suffix" 1
click 40 20; sleep 0.5         # cancel
click 48 "${TAB_Y:-97}"        # INFOS
click 190 150                  # the first info opens in full
sleep 1
# The view is a window of its own over the main one: the screen, cut to the main window.
eval "$(xdotool getwindowgeometry --shell "$WIN")"
import -window root "$WORK/screen.png"
convert "$WORK/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$OUT/info-full$suffix.png"; echo "shot info-full$suffix"
stop_program

# A profile without accounts: the first screen says how to begin.
profile empty
run_program
shoot "welcome$suffix" 3
stop_program
