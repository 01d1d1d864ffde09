#!/usr/bin/env bash
# Writes the seed files of decode_file_fuzz into the folder given: short
# files of the formats the engine plays, made with sox, ffmpeg and opusenc.
set -euo pipefail
out="$1"
mkdir -p "$out"
[ -n "$(ls -A "$out" 2>/dev/null)" ] && exit 0
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
sox -n -r 44100 -c 2 -b 16 "$tmp/s.wav" synth 0.3 sine 440 sine 660 vol 0.5
sox -n -r 22050 -c 1 -b 16 "$tmp/m.wav" synth 0.3 sine 330 vol 0.5
sox -n -r 48000 -c 2 -b 16 "$tmp/o.wav" synth 0.3 sine 440 vol 0.5
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
cp "$tmp/s.wav" "$out/stereo.wav"
ff -i "$tmp/s.wav" -c:a libmp3lame -b:a 32k "$out/stereo.mp3"
ff -i "$tmp/m.wav" -c:a libmp3lame -b:a 16k "$out/mono.mp3"
ff -i "$tmp/s.wav" -c:a aac -b:a 32k "$out/stereo.m4a"
ff -i "$tmp/s.wav" -c:a aac -b:a 32k -use_editlist 0 "$out/noedit.m4a"
ff -i "$tmp/m.wav" -c:a aac -b:a 16k -f adts "$out/mono.aac"
ff -i "$tmp/s.wav" -c:a alac "$out/alac.m4a"
ff -i "$tmp/s.wav" -c:a flac "$out/stereo.flac"
opusenc --quiet --bitrate 16 "$tmp/o.wav" "$out/stereo.opus"
