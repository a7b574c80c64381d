# Shared by the screenshot scripts of this folder (sourced, not run): paths of a
# built tree (TELVORA_BUILD_DIR, default build/), a throwaway work folder that
# goes with every process started here, the demo's server, profiles, and
# driving the program's window with xdotool.
OUT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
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
PORT=$((20000 + RANDOM % 40000))

# start_server [PORT LINE...]: the broker with the routing plugin on $PORT, and
# the demo backend. Each further pair is a port of another listener and the
# configuration lines that follow it.
start_server() {
  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$WORK/backend.pw"; echo >> "$WORK/backend.pw"
  local ports=("$PORT")
  {
    echo "per_listener_settings false"; echo "allow_anonymous true"; echo "persistence false"; echo "log_dest stderr"
    [[ $(id -u) -eq 0 ]] && echo "user root"
    echo "plugin $PLUGIN"; echo "plugin_opt_backend_user $BACKEND_USER"
    echo "plugin_opt_backend_password_file $WORK/backend.pw"; echo "listener $PORT 127.0.0.1"
    while (($#)); do ports+=("$1"); echo "listener $1 127.0.0.1"; printf '%b\n' "$2"; shift 2; done
  } > "$WORK/mosquitto.conf"
  /usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >> "$WORK/mosquitto.log" 2>&1 & pids+=("$!")
  local port i
  for port in "${ports[@]}"; do
    for i in $(seq 100); do accepts "$port" && break; sleep 0.05; done
    accepts "$port" || { echo "the broker did not start:"; tail -n 20 "$WORK/mosquitto.log"; exit 1; }
  done
  "$BACKEND" --host 127.0.0.1 --port "$PORT" --user "$BACKEND_USER" --password-file "$WORK/backend.pw" > "$WORK/backend.log" 2>&1 & pids+=("$!")
  for i in $(seq 100); do grep -q serving "$WORK/backend.log" 2>/dev/null && break; sleep 0.1; done
}

# profile NAME: a home of its own with an empty database folder ($DB_DIR).
profile() {
  export HOME="$WORK/$1" XDG_CONFIG_HOME="$WORK/$1/.config" XDG_DATA_HOME="$WORK/$1/.local/share"
  DB_DIR="$HOME/Documents/telvora/database"; mkdir -p "$DB_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
}
new_id() { echo "{$(tr 'a-f' 'A-F' < /proc/sys/kernel/random/uuid)}"; }
# The tables an account needs, as the program creates them.
ACCOUNT_TABLES="CREATE TABLE IF NOT EXISTS telvora (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, version VARCHAR(255));
CREATE TABLE IF NOT EXISTS servers (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, host VARCHAR(255) NOT NULL, port INTEGER, username VARCHAR(255) NOT NULL, password VARCHAR(255) NOT NULL, description TEXT, enabled Integer NOT NULL, deleted Integer NOT NULL);"

# demo_profile: the profile "home" with one account for the demo server, as $ID.
demo_profile() {
  profile home
  ID="$(new_id)"
  sqlite3 "$DB_DIR/telvora.db" <<SQL
$ACCOUNT_TABLES
INSERT INTO servers VALUES ('$ID', '127.0.0.1', $PORT, 'DEMO\\newcomer', '{credential-store}', 'Local demo server', 1, 0);
SQL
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
