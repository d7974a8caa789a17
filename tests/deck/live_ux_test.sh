#!/usr/bin/env bash
# Live mode as a musician meets it, in a tmux pseudo-terminal against the
# test libasound configuration: device names with commas, the words on the
# screen, the help overlay, and keys that still work when the output device
# misbehaves. Arguments: VEXDECK ASOUND_CONF
set -euo pipefail
deck=$1
export ALSA_CONFIG_PATH=$2
LIVE_ROWS=36
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/live_lib.sh" liveux
stop() { t kill-session -t live; }

"$deck" demo "$work/s" > /dev/null
"$deck" set "$work/s" --tape metronome=off > /dev/null

# --- Device names: each --device / --capture is one ALSA name, commas and
# all; repeated, they are tried in order. The test configuration's hw:CARD,DEV
# opens as a paced device for any card and device.
# Each case: arguments after SESSION | text that must appear | exit status
# (or "-" while it runs).
cases=(
  "--device hw:1,0|output: hw:1,0  latency|-"
  "--device nosuch --device hw:1,0|output: hw:1,0  latency|-"
  "--device nosuch,1 --device broken|vexdeck: play: no usable output device among 'nosuch,1' and 'broken'|1"
  "--device ''|vexdeck: --device: empty device name|2"
  "--device paced --capture hw:2,0|capture: opened hw:2,0, |-"
  "--device paced --capture nosuchcap,1|capture error: nosuchcap,1: No such file or directory|-"
  "--device paced --capture nosuch --capture hw:3,0|capture: opened hw:3,0, |-"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want code <<< "$c"
  start "'$deck' play '$work/s' $args"
  wait_for "$want"
  if [ "$code" != - ]; then
    wait_for "EXIT=$code"
  else
    screen | grep -q "EXIT=" && fail "play ended with '$args'"
  fi
  stop
done

# --- The screen in a musician's words, and the help overlay.
start "'$deck' play '$work/s' --device paced --capture hw:1,0"
wait_for "input clock offset"
# Words, not figures: a busy machine may well cost the input a gap.
for w in "dropouts " "latency 21 ms" "input buffer" "input gaps " "input lost " \
         "line in  16-bit, 2 ch, 48000 Hz" "? help"; do
  screen | grep -qF -- "$w" || fail "no '$w'"
done
# The deck's own lines (the library's log lines below them keep their words).
for w in "write failures" "ring " "drift" "period " "reads "; do
  screen | head -n 13 | grep -qF -- "$w" && fail "engine word '$w' on the screen"
done
t send-keys -t live '?'
wait_for "What the figures mean"
wait_for "dropouts      times the output device ran dry"
# Any key closes the help without acting: p does not start the tape here.
t send-keys -t live p
wait_gone "What the figures mean"
sleep 0.3
screen | grep -qE '^STOP ' || fail "the key that closed the help started the tape"
t send-keys -t live q
wait_for "EXIT=0"
stop

# --- Keys while the output device misbehaves: it vanishes while the tape
# plays (its gate file appears), so the writer renders nothing and the
# transport cannot stop. S still saves the tape as it stands, and q quits.
gate="$work/gone"
start "'$deck' play '$work/s' --device paced:GATE=$gate"
wait_for "output: paced"
t send-keys -t live p
wait_head 1
touch "$gate"
wait_for "(not playing)"
stood=$(head_now)
wait_for "output error: paced:GATE=$gate: No such device"
t send-keys -t live S
wait_for "saved $work/s: the output is not playing, so the tape was saved as it stands"
t send-keys -t live q
wait_for "EXIT=0"
stop
rm -f "$gate"
info=$("$deck" info "$work/s")
grep -qF "head at $stood," <<< "$info" || { echo "FAILED: the head was not saved where it stood ($stood)"; echo "$info"; exit 1; }

# The same with the device back: the deck plays on, and a stop then a save
# right after it (keys pressed together) saves normally.
start "'$deck' play '$work/s' --device paced:GATE=$gate"
wait_for "output: paced"
t send-keys -t live p
wait_for "PLAY "
t send-keys -t live s S
wait_for "saved $work/s"
screen | grep -qF "stop the tape" && fail "S right after s was refused"
t send-keys -t live q
wait_for "EXIT=0"
stop
echo "live mode (devices, words, help, misbehaving device): ok"
