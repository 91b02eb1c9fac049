#!/usr/bin/env bash
# Takes screenshots of the desktop program's screens under Xvfb into docs/images/: the login
# screen, the main screen with a running agent and its coloured live log, and a tooltip.
# Usage: scripts/gui_screenshots.sh [path of velmoraAIagent]   (default: the debug build)
set -euo pipefail
cd "$(dirname "$0")/.."
program="${1:-$PWD/build/debug/app/velmoraAIagent}"
[ -x "$program" ] || { echo "build velmoraAIagent first (scripts/build.sh debug --target velmoraAIagent)" >&2; exit 1; }
mkdir -p docs/images
out="$PWD/docs/images"

display=":$(( (RANDOM % 200) + 100 ))"
Xvfb "$display" -screen 0 1024x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# Runs once the program is up: waits for its window, then clicks through the screens.
steps=$(cat <<STEPS
set -e
win=""
for _ in \$(seq 100); do
    win=\$(xdotool search --name "Velmora QRA Agent" 2>/dev/null | head -1) && [ -n "\$win" ] && break
    sleep 0.1
done
[ -n "\$win" ] || { echo "no window" >&2; exit 1; }
sleep 1
shot() { import -window root -crop 800x768+0+0 "$out/\$1"; echo "wrote docs/images/\$1" >&2; }
shot login.png
# Login: Return on the screen itself.
xdotool mousemove --window \$win 20 20 click 1
xdotool key --window \$win Return
sleep 2
shot main.png
# Start (the button's place on an 800x768 window); the agent registers and launches the
# simulated tool, whose output fills the log.
xdotool mousemove --window \$win 356 166 click 1
sleep 6
xdotool mousemove --window \$win 368 58
sleep 1
shot main-running.png
# Stop.
xdotool mousemove --window \$win 442 166 click 1
sleep 3
shot main-stopped.png
STEPS
)
bash scripts/gui_demo.sh "$program" "$steps"
