#!/usr/bin/env bash
# Live mode end to end: vexdeck play runs in a tmux pseudo-terminal against
# the test libasound configuration (a real-time paced output device); keys
# are sent and the screen is read back.
# Arguments: VEXDECK ASOUND_CONF
set -euo pipefail
deck=$1
export ALSA_CONFIG_PATH=$2
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/live_lib.sh" live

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
