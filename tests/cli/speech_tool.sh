#!/bin/bash
# Dictation through velmoran-cli against a private pulseaudio whose default source plays espeak-ng's
# speech: speech_start, two seconds later speech_stop. Level events print meanwhile and the answer is a
# string; without a model file the stop answers that no model is on the computer.
#
#     speech_tool.sh VELMORAN_CLI MODEL
set -eu
cli=$1
model=$2
root=$(mktemp -d /tmp/velmoran-speech.XXXXXX)
pulse=
cleanup() {
  if [ -n "$pulse" ]; then kill "$pulse" 2>/dev/null || true; wait "$pulse" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config XDG_STATE_HOME=$root/state \
  XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cat >"$root/default.pa" <<PA
load-module module-native-protocol-unix socket=$root/native auth-anonymous=1
load-module module-pipe-source source_name=mic file=$root/mic format=s16le rate=48000 channels=2
set-default-source mic
PA
pulseaudio -n -F "$root/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --disable-shm=yes --log-target=file:"$root/pulse.log" &
pulse=$!
export PULSE_SERVER=unix:$root/native
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || fail "pulseaudio did not start"
espeak-ng -w "$root/said.wav" "Hello, this is a dictation test of the speech commands."
sox "$root/said.wav" -t raw -r 48000 -c 2 -e signed-integer -b 16 "$root/said.raw"

# One dictation: the speech goes into the pipe once the recording runs.
dictate() {
  ( sleep 0.5; cat "$root/said.raw" >"$root/mic" ) &
  local feeder=$!
  # A tool that stops answering fails the test at a minute instead of holding the whole run.
  { echo 'speech_start {}'; sleep 2; echo 'speech_stop {}'; } | timeout --kill-after=5 60 "$cli" --flavour test batch \
    || fail "the tool ended with status $?"
  wait "$feeder"
}

out=$(dictate)
grep -q '"event":"speech-level"' <<<"$out" || fail "no level events: $out"
grep -q '{"line":2,"error":"The speech model isn'"'"'t on this computer."}' <<<"$out" || fail "without a model: $out"

models=$XDG_DATA_HOME/com.velmoran.app.test/models/whisper-large-v3-turbo
mkdir -p "$models"
cp "$model" "$models/ggml-large-v3-turbo-q5_0.bin"
out=$(dictate)
grep -q '"event":"speech-level"' <<<"$out" || fail "no level events: $out"
grep -q '{"line":2,"reply":"' <<<"$out" || fail "no transcript: $out"
echo ok
