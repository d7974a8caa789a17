#!/usr/bin/env bash
# The deck's render against sox on the same ten-minute four-track session,
# run back to back in one run: CPU time (user + system, all threads) and
# peak resident memory of each, medians of RUNS runs.
#
#   bench/render_vs_sox.sh [BUILD_DIR] [RUNS]      (defaults: build, 3)
#
# Goals: the deck needs at most a third of sox's CPU time, and its peak
# resident memory is at most 1.25 times the engine's tape for the loaded
# tracks (4 tracks x 10 min x 48 kHz x 2 bytes = 225 000 KiB).
#
# sox does a comparable mix: the four tracks with their volumes and pans,
# drive, a band-pass biquad, echoes, reverb and a master gain, to a 24-bit
# WAV. The deck also meters the mix's loudness and has a metronome. Needs
# sox and GNU time (tools/install-deps.sh installs both).
set -euo pipefail
build=${1:-build}
runs=${2:-3}
deck=$(cd "$build" && pwd)/vexdeck
for tool in sox /usr/bin/time "$deck"; do
  command -v "$tool" > /dev/null || { echo "render_vs_sox: $tool is missing" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "making a ten-minute four-track session in $work"
for i in 1 2 3 4; do
  sox -n -r 48000 -b 16 -c 1 "t$i.wav" synth 600 sine $((55 * i)) tremolo $i 80 gain -6
done
"$deck" new S > /dev/null
for i in 1 2 3 4; do "$deck" load S --track $i "t$i.wav" > /dev/null; done
"$deck" set S --fx drive_on=1 --fx drive=0.3 --fx bits=12 --fx downsample=2 \
  --fx filter_on=1 --fx filter_type=3 --fx cutoff=2000 --fx resonance=0.3 \
  --fx delay_on=1 --fx delay_time=0.375 --fx delay_feedback=0.4 --fx delay_tone=0.5 \
  --fx ping_pong=1 --fx delay_mix=0.3 \
  --fx reverb_on=1 --fx reverb_size=0.8 --fx reverb_damp=0.4 --fx reverb_mix=0.2 --fx master=0.9 \
  --tape metronome=1 --tape click=0.2 \
  --tape track1.pan=-0.6 --tape track2.pan=-0.2 --tape track3.pan=0.2 --tape track4.pan=0.6 > /dev/null

# Prints "CPU_SECONDS PEAK_KIB" for one command.
measure() {
  /usr/bin/time -f "%U %S %M" -o m.txt "$@" > /dev/null 2> err.txt || { cat err.txt >&2; exit 1; }
  awk '{ printf "%.3f %d\n", $1 + $2, $3 }' m.txt
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > deck.txt
: > sox.txt
for r in $(seq "$runs"); do
  # Page cache warm for both: each reads the same four files.
  cat t?.wav S/*.wav > /dev/null
  measure "$deck" render S -o deck-mix.wav >> deck.txt
  measure sox -M t1.wav t2.wav t3.wav t4.wav -b 24 sox-mix.wav \
    remix 1v0.52,2v0.44,3v0.36,4v0.28 1v0.28,2v0.36,3v0.44,4v0.52 \
    overdrive 10 bandpass 2000 1q echos 0.8 0.7 375 0.4 750 0.2 reverb 80 40 gain -3 >> sox.txt
  echo "run $r: vexdeck $(tail -1 deck.txt | awk '{ print $1 " s, " $2 " KiB" }');" \
       "sox $(tail -1 sox.txt | awk '{ print $1 " s, " $2 " KiB" }')"
done
dc=$(awk '{ print $1 }' deck.txt | median)
dm=$(awk '{ print $2 }' deck.txt | median)
sc=$(awk '{ print $1 }' sox.txt | median)
sm=$(awk '{ print $2 }' sox.txt | median)
tape=225000
awk -v dc="$dc" -v dm="$dm" -v sc="$sc" -v sm="$sm" -v tape="$tape" -v runs="$runs" 'BEGIN {
  printf "medians of %d runs, CPU %s\n", runs, "'"$(grep -m1 "model name" /proc/cpuinfo | cut -d: -f2 | sed "s/^ //")"'"
  printf "  vexdeck render: %.2f s CPU, peak %d KiB (%.2f x the tape of the loaded tracks, %d KiB)\n", dc, dm, dm / tape, tape
  printf "  sox:            %.2f s CPU, peak %d KiB\n", sc, sm
  printf "  CPU time: sox / vexdeck = %.2f (goal: at least 3)  %s\n", sc / dc, (sc / dc >= 3 ? "met" : "NOT met")
  printf "  memory:   %.2f x tape (goal: at most 1.25)  %s\n", dm / tape, (dm / tape <= 1.25 ? "met" : "NOT met")
}'
