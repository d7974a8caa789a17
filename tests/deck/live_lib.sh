# shellcheck shell=bash
# Shared by the live mode scripts: a private tmux server, its screen, and
# waits on what it shows. Sourced after `deck` and ALSA_CONFIG_PATH are set;
# $1 names the scratch folder. Defines `work`, and `start CMD` runs CMD in a
# ROWS-high session named live (LIVE_ROWS, 32 unless set).
work=$(mktemp -d "/tmp/vexdeck-$1-XXXXXX")
sock="$work/tmux.sock"
# The server stays when a test's session ends: one that is leaving as the
# next session's client connects drops that client ("server exited
# unexpectedly"), which a busy machine makes likely.
echo "set -g exit-empty off" > "$work/tmux.conf"
t() { tmux -f "$work/tmux.conf" -S "$sock" "$@"; }
cleanup() { t kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
screen() { t capture-pane -p -t live; }
fail() { echo "FAILED: $1; the screen:"; screen; exit 1; }
# Waits up to 100 looks (10 s on an idle machine) for TEXT on the screen.
wait_for() {
  for _ in $(seq 100); do
    if screen | grep -qF -- "$1"; then return 0; fi
    sleep 0.1
  done
  fail "'$1' did not appear"
}
# Waits up to 100 looks for TEXT to leave the screen.
wait_gone() {
  for _ in $(seq 100); do
    if ! screen | grep -qF -- "$1"; then return 0; fi
    sleep 0.1
  done
  fail "'$1' stayed on the screen"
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
  fail "the head did not pass $1 s"
}
start() {
  t new-session -d -s live -x 130 -y "${LIVE_ROWS:-32}" \
    "ALSA_CONFIG_PATH='$ALSA_CONFIG_PATH' $*; echo EXIT=\$?; sleep 30"
}
