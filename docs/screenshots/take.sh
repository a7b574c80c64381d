#!/usr/bin/env bash
# Takes the screenshots in this folder: the demo's set-up (broker with the
# routing plugin, demo backend, a throwaway profile with one account), the
# program driven with xdotool. Needs a built tree (TELVORA_BUILD_DIR, default build/).
#
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take.sh      # English screens
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take.sh de   # the German editor
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take.sh attention [de]   # unread badges, editor errors
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take.sh delivery         # delivered and queued messages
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
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
DB_DIR="$HOME/Documents/telvora/database"; mkdir -p "$DB_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
ID="{$(tr 'a-f' 'A-F' < /proc/sys/kernel/random/uuid)}"
ID2="{$(tr 'a-f' 'A-F' < /proc/sys/kernel/random/uuid)}"
sqlite3 "$DB_DIR/telvora.db" <<SQL
CREATE TABLE IF NOT EXISTS telvora (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, version VARCHAR(255));
CREATE TABLE IF NOT EXISTS servers (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, host VARCHAR(255) NOT NULL, port INTEGER, username VARCHAR(255) NOT NULL, password VARCHAR(255) NOT NULL, description TEXT, enabled Integer NOT NULL, deleted Integer NOT NULL);
INSERT INTO servers VALUES ('$ID', '127.0.0.1', $PORT, 'DEMO\\newcomer', '{credential-store}', 'Local demo server', 1, 0);
SQL

shoot() { sleep "${2:-0.8}"; import -window "$WIN" "$OUT/$1.png"; echo "shot $1"; }
click() { xdotool mousemove --window "$WIN" "$1" "$2" click 1; }

run_program() {
  "$PROGRAM" & APP=$!; pids+=("$APP")
  WIN=""
  for i in $(seq 100); do WIN=$(xdotool search --name "Ostrival telvora" 2>/dev/null | head -1 || true); [[ -n "$WIN" ]] && break; sleep 0.1; done
  [[ -n "$WIN" ]] || { echo "no window"; exit 1; }
}
mkdir -p "$OUT"
if [[ "${1:-en}" == attention ]]; then
  suffix=""; export LANG=en_US.UTF-8
  [[ "${2:-en}" == de ]] && { suffix="-de"; export LANG=de_DE.UTF-8; }
  run_program; sleep 12         # the demo participants talk meanwhile
  click 144 72; shoot "chats-unread$suffix" 1.5   # CHATS: badges per chat and on the tab
  click 240 72; sleep 0.5; click 344 24; sleep 0.5  # SERVERS, Add Server
  click 190 102; xdotool type --window "$WIN" "127.0.0.1"
  click 190 202; xdotool type --window "$WIN" "99999"
  click 302 20                  # save: the port and the missing user name are told beneath their boxes
  shoot "editor-error$suffix"
  exit 0
fi
if [[ "${1:-en}" == delivery ]]; then
  export LANG=en_US.UTF-8
  run_program; sleep 4
  click 144 72; sleep 1; click 190 125; sleep 1   # CHATS, open the lobby
  xdotool type --window "$WIN" "Is the build green again?"; xdotool key --window "$WIN" Return; sleep 1.5
  kill "${pids[0]}"; sleep 2    # the broker goes away: what follows waits in the outbox
  xdotool type --window "$WIN" "Written on the train, no network."; xdotool key --window "$WIN" Return
  shoot delivery-states 1.5
  click 22 20; shoot chats-undelivered   # back: the chat is marked
  exit 0
fi
if [[ "${1:-en}" == de ]]; then
  export LANG=de_DE.UTF-8
  run_program; sleep 2
  click 240 72; sleep 0.5   # SERVERS
  click 344 24              # Add Server
  shoot editor-add-de
  exit 0
fi
export LANG=en_US.UTF-8
run_program
sleep 5
shoot log 0.2
click 48 72; shoot infos      # INFOS
click 144 72; shoot chats     # CHATS
click 190 125; sleep 1        # open the lobby; its edit line takes the focus
xdotool type --window "$WIN" "Hello from the desktop client"; xdotool key --window "$WIN" Return
shoot conversation 1.5
click 22 20; sleep 0.5        # back
click 240 72; shoot servers   # SERVERS
click 190 125; shoot editor-edit
click 40 20; sleep 0.5        # cancel
click 344 24; shoot editor-add
