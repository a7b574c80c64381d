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
source "$(dirname "$0")/shots.sh"
start_server
demo_profile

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
