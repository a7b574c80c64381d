#!/usr/bin/env bash
# Takes editor-tls.png: the account editor of an account over TLS that is
# online, scrolled to its secure connection part, with the server certificate
# fetched and pinned. The demo's set-up: a broker with the routing plugin and a
# plain listener for the demo backend, a TLS listener with a certificate of a
# throwaway CA that the account trusts through its CA file, a throwaway profile.
# Needs a built tree (TELVORA_BUILD_DIR, default build/).
#
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take-tls.sh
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

TLS="$WORK/tls"
mkdir -p "$TLS"
(
  cd "$TLS"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
  openssl req -x509 -new -key ca.key -subj "/CN=Telvora Demo CA" -days 30 -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key
  openssl req -new -key server.key -subj "/CN=127.0.0.1" -out server.csr
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext -out server.pem
) > "$WORK/openssl.log" 2>&1 || { echo "openssl failed:"; cat "$WORK/openssl.log"; exit 1; }
PIN=$(openssl x509 -noout -fingerprint -sha256 -in "$TLS/server.pem" | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')

BACKEND_USER="telvora-backend"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$WORK/backend.pw"; echo >> "$WORK/backend.pw"
PORT=$((20000 + RANDOM % 40000))
TLS_PORT=$((PORT + 1))
{
  echo "per_listener_settings false"; echo "allow_anonymous true"; echo "persistence false"; echo "log_dest stderr"
  [[ $(id -u) -eq 0 ]] && echo "user root"
  echo "plugin $PLUGIN"; echo "plugin_opt_backend_user $BACKEND_USER"
  echo "plugin_opt_backend_password_file $WORK/backend.pw"
  echo "listener $PORT 127.0.0.1"
  echo "listener $TLS_PORT 127.0.0.1"; echo "certfile $TLS/server.pem"; echo "keyfile $TLS/server.key"
} > "$WORK/mosquitto.conf"
/usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >> "$WORK/mosquitto.log" 2>&1 & pids+=("$!")
for i in $(seq 100); do accepts "$PORT" && accepts "$TLS_PORT" && break; sleep 0.05; done
accepts "$TLS_PORT" || { echo "the broker did not start:"; tail -n 20 "$WORK/mosquitto.log"; exit 1; }
"$BACKEND" --host 127.0.0.1 --port "$PORT" --user "$BACKEND_USER" --password-file "$WORK/backend.pw" > "$WORK/backend.log" 2>&1 & pids+=("$!")
for i in $(seq 100); do grep -q serving "$WORK/backend.log" 2>/dev/null && break; sleep 0.1; done

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
DB_DIR="$HOME/Documents/telvora/database"; mkdir -p "$DB_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
ID="{$(tr 'a-f' 'A-F' < /proc/sys/kernel/random/uuid)}"
sqlite3 "$DB_DIR/telvora.db" <<SQL
CREATE TABLE IF NOT EXISTS telvora (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, version VARCHAR(255));
CREATE TABLE IF NOT EXISTS servers (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, host VARCHAR(255) NOT NULL, port INTEGER, username VARCHAR(255) NOT NULL, password VARCHAR(255) NOT NULL, description TEXT, enabled Integer NOT NULL, deleted Integer NOT NULL);
INSERT INTO servers VALUES ('$ID', '127.0.0.1', $TLS_PORT, 'DEMO\\secure', '{credential-store}', 'Local demo server over TLS', 1, 0);
CREATE TABLE IF NOT EXISTS tls_settings (account_id text primary key not null, enabled integer not null default 0, ca_file text not null default '', cert_file text not null default '', key_file text not null default '', pin_sha256 text not null default '');
INSERT INTO tls_settings (account_id, enabled, ca_file, pin_sha256) VALUES ('$ID', 1, '$TLS/ca.pem', '$PIN');
SQL

export LANG=en_US.UTF-8
"$PROGRAM" & pids+=("$!")
WIN=""
for i in $(seq 100); do WIN=$(xdotool search --name "Ostrival telvora" 2>/dev/null | head -1 || true); [[ -n "$WIN" ]] && break; sleep 0.1; done
[[ -n "$WIN" ]] || { echo "no window"; exit 1; }
click() { xdotool mousemove --window "$WIN" "$1" "$2" click 1; }
sleep 3                     # online and registered
click 240 72; sleep 0.5     # SERVERS
click 190 125; sleep 0.8    # the account
xdotool mousemove --window "$WIN" 200 300
for i in $(seq 12); do xdotool click 5; sleep 0.05; done   # down to the secure connection part
sleep 0.8
click "${FETCH_X:-80}" "${FETCH_Y:-377}"; sleep 1.5           # Show server certificate
xdotool mousemove --window "$WIN" 190 545                    # the pointer out of the way
sleep 0.5
import -window "$WIN" "$OUT/editor-tls.png"
echo "shot editor-tls"
grep -q "connection attempt failed\|refused" "$WORK/home/Documents/telvora/log/telvora.log" 2>/dev/null \
  && { echo "the account did not connect:"; grep "TLS\|refused" "$WORK/home/Documents/telvora/log/telvora.log" | tail -3; exit 1; }
exit 0
