#!/usr/bin/env bash
# Live mode end to end: vexdeck play runs in a tmux pseudo-terminal against
# the test libasound configuration (a real-time paced output device); keys
# are sent and the screen is read back.
# Arguments: VEXDECK ASOUND_CONF
set -euo pipefail
deck=$1
export ALSA_CONFIG_PATH=$2
work=$(mktemp -d /tmp/vexdeck-live-XXXXXX)
sock="$work/tmux.sock"
# The server stays when a test's session ends: one that is leaving as the
# next session's client connects drops that client ("server exited
# unexpectedly"), which a busy machine makes likely.
echo "set -g exit-empty off" > "$work/tmux.conf"
t() { tmux -f "$work/tmux.conf" -S "$sock" "$@"; }
cleanup() { t kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
screen() { t capture-pane -p -t live; }
# Waits up to 10 s for TEXT on the screen.
wait_for() {
  for _ in $(seq 100); do
    if screen | grep -qF -- "$1"; then return 0; fi
    sleep 0.1
  done
  echo "FAILED: '$1' did not appear; the screen:"; screen; exit 1
}
# The head's place on the screen (M:SS.mmm).
head_now() { screen | grep -oE 'head [0-9]+:[0-9]{2}\.[0-9]{3}' | head -n 1 | cut -d' ' -f2; }
# Waits up to 100 looks at the screen for the head to pass S seconds. (Not
# for the text "head 0:01.": a busy machine may look at the screen too
# seldom to catch the one second in which it shows.)
wait_head() {
  local h
  for _ in $(seq 100); do
    h=$(head_now)
    if [ -n "$h" ] && awk -v h="$h" -v s="$1" \
        'BEGIN { split(h, a, ":"); exit !(a[1] * 60 + a[2] >= s) }'; then return 0; fi
    sleep 0.1
  done
  echo "FAILED: the head did not pass $1 s; the screen:"; screen; exit 1
}
start() {
  t new-session -d -s live -x 130 -y 32 \
    "ALSA_CONFIG_PATH='$ALSA_CONFIG_PATH' $*; echo EXIT=\$?; sleep 30"
}

"$deck" demo "$work/s" > /dev/null
"$deck" set "$work/s" --tape metronome=off > /dev/null

# No usable device: one clear line and status 1 (libasound's own complaints
# are kept off the terminal).
start "'$deck' play '$work/s' --device nosuch --device broken"
wait_for "EXIT=1"
screen | grep -qF "vexdeck: play: no usable output device among 'nosuch' and 'broken'" \
  || { echo "FAILED: no device message"; screen; exit 1; }
if screen | grep -q "ALSA lib"; then echo "FAILED: libasound noise on the terminal"; screen; exit 1; fi
t kill-session -t live

start "'$deck' play '$work/s' --device paced --buffer 1024 --capture nosuchcap"
wait_for "output: paced"
wait_for "capture error: nosuchcap: No such file or directory"
screen | grep -qE '^STOP +head 0:00.000' || { echo "FAILED: not stopped at 0"; screen; exit 1; }
t send-keys -t live p
wait_for "PLAY "
wait_head 1                    # the paced device plays in real time
t send-keys -t live s
wait_for "STOP "
t send-keys -t live 2 k
wait_for "2 ARM"
wait_for "metronome 120 bpm"
t send-keys -t live r
wait_for "RECORD"
wait_for "REC"
sleep 0.5
t send-keys -t live s
wait_for "take can be undone"
t send-keys -t live u
wait_for "take undone (u redoes)"
wait_for "(unsaved changes)"
t send-keys -t live q
wait_for "q again quits without saving"
t send-keys -t live S
wait_for "saved $work/s"
t send-keys -t live q
wait_for "EXIT=0"

info=$("$deck" info "$work/s")
grep -qF "armed)" <<< "$info" || { echo "FAILED: arm not saved"; echo "$info"; exit 1; }
grep -qE "^  metronome +1$" <<< "$info" || { echo "FAILED: metronome not saved"; echo "$info"; exit 1; }
grep -qF "the last take is undone" <<< "$info" || { echo "FAILED: undo not saved"; echo "$info"; exit 1; }
# The take kept in the session comes back with undo (it redoes).
"$deck" undo "$work/s" | grep -qF "take redone"
echo "live mode: ok"
