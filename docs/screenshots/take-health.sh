#!/usr/bin/env bash
# Takes the connection-state screenshots in this folder: the SERVERS list with
# one account online on a local server and one whose server is down, and the
# first screen of a profile without accounts. Same set-up as take.sh (broker
# with the routing plugin, demo backend, throwaway profiles), driven with xdotool.
#
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take-health.sh      # English
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take-health.sh de   # German
set -euo pipefail
source "$(dirname "$0")/shots.sh"
DOWN=$((PORT + 1)) # nothing listens here: that account's server is down
start_server

suffix=""
if [[ "${1:-en}" == de ]]; then export LANG=de_DE.UTF-8; suffix="-de"; else export LANG=en_US.UTF-8; fi

# A profile with two accounts: the local server, and one whose server is down.
profile mixed
ID="$(new_id)"
ID2="$(new_id)"
sqlite3 "$DB_DIR/telvora.db" <<SQL
$ACCOUNT_TABLES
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
