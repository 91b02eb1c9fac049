#!/usr/bin/env bash
# Takes screenshots of the desktop program's screens under Xvfb into docs/images/: the login
# screen, the main screen with a running agent and its coloured live log, and a tooltip; the
# suite management dialog with a suite selected and during a download, and the upload and
# existing-suite questions.
# Usage: scripts/gui_screenshots.sh [path of velmoraAIagent]   (default: the debug build)
set -euo pipefail
cd "$(dirname "$0")/.."
program="${1:-$PWD/build/debug/app/velmoraAIagent}"
[ -x "$program" ] || { echo "build velmoraAIagent first (scripts/build.sh debug --target velmoraAIagent velmora-suites)" >&2; exit 1; }
mkdir -p docs/images
out="$PWD/docs/images"

export DEMO_ROOT="${DEMO_ROOT:-/tmp/velmora-demo}"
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
xdotool mousemove 1010 890
sleep 2
shot main.png
# Start (the button's place on an 800x768 window); the agent registers and launches the
# simulated tool, whose output fills the log.
xdotool mousemove --window \$win 356 187 click 1
# The pointer leaves the window: no tooltip over the form.
xdotool mousemove 1010 890
sleep 6
shot main-running.png
# Stop.
xdotool mousemove --window \$win 442 187 click 1
sleep 3
shot main-stopped.png

# Manage Suites...: the dialog opens at (50, 50) and loads the demo suites.
xdotool mousemove --window \$win 560 292 click 1
xdotool mousemove 1010 890
sleep 3
dialog=\$(xdotool search --name "Suite Upload" | head -1)
[ -n "\$dialog" ] || { echo "no suite dialog" >&2; exit 1; }
# Clicks, then parks the pointer off every window so that no tooltip comes and goes meanwhile.
# The dialog sits at (50, 50) on the screen; windows that vanish meanwhile can fail a pointer
# query, which does not matter here.
click_at() {
    xdotool mousemove \$((\$2 + 50)) \$((\$3 + 50)) 2>/dev/null || true
    sleep 0.2
    xdotool click 1 2>/dev/null || true
    xdotool mousemove 1010 890 2>/dev/null || true
}
dialog_shot() { import -window "\$1" "$out/\$2"; echo "wrote docs/images/\$2" >&2; }
# The question dialogs have no title: the visible window, neither of the other two, that is
# taller than a tooltip. Windows that come and go meanwhile (tooltips) can fail a search: retry.
question() {
    for _ in \$(seq 25); do
        for w in \$(xdotool search --onlyvisible --class velmoraAIagent 2>/dev/null || true); do
            [ "\$w" != "\$win" ] && [ "\$w" != "\$dialog" ] || continue
            geometry=\$(xdotool getwindowgeometry --shell "\$w" 2>/dev/null) || continue
            eval "\$geometry"
            [ "\$HEIGHT" -ge 100 ] && { echo "\$w"; return; }
        done
        sleep 0.2
    done
    echo "no question dialog" >&2
    return 1
}
# Rows are 18 pixels apart from y = 82 on: the local-only suite (second row), whose files show
# as added.
click_at \$dialog 90 100
sleep 2
dialog_shot \$dialog manage-suites.png
# Upload: the version question.
click_at \$dialog 146 295
ask=\$(question)
dialog_shot "\$ask" upload-dialog.png
# Cancel, the left one of the two buttons at the bottom right of a question.
click_cancel() {
    eval "\$(xdotool getwindowgeometry --shell "\$1")"
    xdotool mousemove \$((X + WIDTH - 134)) \$((Y + HEIGHT - 15)) click 1 2>/dev/null || true
    xdotool mousemove 1010 890 2>/dev/null || true
}
click_cancel "\$ask"
sleep 1
# The out-of-date suite (third row): Download asks about local changes first.
click_at \$dialog 90 118
sleep 2
click_at \$dialog 60 295
ask=\$(question)
dialog_shot "\$ask" existing-suite.png
click_cancel "\$ask"
sleep 1
# The suite only on the server (first row) downloads at once; the simulated file area is slowed
# down so that the progress shows.
click_at \$dialog 90 82
sleep 2
curl -sf -X POST -H 'Content-Type: application/json' "\$DEMO_SERVER_URL/__sim/config" \
    -d '{"delays": {"file": 2.5}}' >/dev/null
click_at \$dialog 60 295
sleep 3.5
dialog_shot \$dialog manage-suites-download.png
sleep 5
xdotool key --window \$dialog Escape 2>/dev/null || true
sleep 1
STEPS
)
bash scripts/gui_demo.sh "$program" "$steps"
