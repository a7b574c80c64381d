#!/usr/bin/env bash
# Takes servers-tls.png, the SERVERS list with an account online over TLS, and
# editor-tls.png: the account editor of that account, scrolled to its secure
# connection part, with the server certificate fetched and pinned. The demo's set-up: a broker with the routing plugin and a
# plain listener for the demo backend, a TLS listener with a certificate of a
# throwaway CA that the account trusts through its CA file, a throwaway profile.
# Needs a built tree (TELVORA_BUILD_DIR, default build/).
#
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take-tls.sh
set -euo pipefail
source "$(dirname "$0")/shots.sh"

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

TLS_PORT=$((PORT + 1))
start_server "$TLS_PORT" "certfile $TLS/server.pem\nkeyfile $TLS/server.key"

profile home
ID="$(new_id)"
sqlite3 "$DB_DIR/telvora.db" <<SQL
$ACCOUNT_TABLES
INSERT INTO servers VALUES ('$ID', '127.0.0.1', $TLS_PORT, 'DEMO\\secure', '{credential-store}', 'Local demo server over TLS', 1, 0);
CREATE TABLE IF NOT EXISTS tls_settings (account_id text primary key not null, enabled integer not null default 0, ca_file text not null default '', cert_file text not null default '', key_file text not null default '', pin_sha256 text not null default '');
INSERT INTO tls_settings (account_id, enabled, ca_file, pin_sha256) VALUES ('$ID', 1, '$TLS/ca.pem', '$PIN');
SQL

export LANG=en_US.UTF-8
run_program
sleep 3                     # online and registered
click 240 72; shoot servers-tls 0.5   # SERVERS: the account is online over TLS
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
