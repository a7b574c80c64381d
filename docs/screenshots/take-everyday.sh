#!/usr/bin/env bash
# Takes the everyday-use shots: a message with links and its menu, the German
# delete question (Qt's own buttons in German), and a start without a
# connection that shows the last known lists. Needs a built tree.
#
#   xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take-everyday.sh
#   dbus-run-session -- xvfb-run -a -s "-screen 0 800x700x24" docs/screenshots/take-everyday.sh dark
# The second takes the chat list and a conversation on a dark system palette: GTK's dark theme
# through Qt's GTK platform theme (Debian's qt6-gtk-platformtheme, not needed otherwise).
set -euo pipefail
source "$(dirname "$0")/shots.sh"
# Menus and dialogs are windows of their own: these shots take the screen and cut the window's part.
shoot_screen() {
  sleep "${2:-0.8}"
  local geometry
  geometry=$(xdotool getwindowgeometry --shell "$WIN" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/{printf "%s ", $2}')
  read -r x y w h <<<"$geometry"
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$OUT/$1.png"; echo "shot $1"
}
start_server
demo_profile

if [[ "${1:-}" == dark ]]; then
  export LANG=en_US.UTF-8 QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark
  run_program; sleep 5
  click 144 72; shoot dark-chats                  # CHATS
  click 190 125; sleep 1                          # the lobby
  xdotool type --window "$WIN" "Dark enough? https://example.org"; xdotool key --window "$WIN" Return
  shoot dark-conversation 1
  exit 0
fi
export LANG=en_US.UTF-8
run_program; sleep 4
click 144 72; sleep 0.5; click 190 125; sleep 1     # CHATS, the lobby
xdotool type --window "$WIN" "The notes: https://example.org/notes and mailto:team@example.org"
xdotool key --window "$WIN" Return; sleep 1
xdotool mousemove --window "$WIN" 120 425 click 3   # the menu of the bubble just sent
shoot_screen message-menu 0.8
xdotool key --window "$WIN" Escape
stop_program

kill "${pids[0]}" "${pids[1]}" 2>/dev/null || true; sleep 1   # the server goes away
export LANG=de_DE.UTF-8
run_program; sleep 3
click 48 72; shoot infos-offline-de                # INFOS: the last known infos, and how old they are
click 144 72; shoot chats-offline-de
click 240 72; sleep 0.5; click 190 125; sleep 0.5  # SERVERS, the account
click 155 20                                      # Delete: the question, with Qt's own German buttons
shoot_screen delete-confirm-de 1
