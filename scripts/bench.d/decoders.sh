# File decoders (WAV, FLAC, Ogg, MP3, AAC): how many times faster than real time a decoder turns a file into PCM
# (audio seconds per CPU second, the whole process), beside the bare tool decoding
# the same file to raw PCM. BENCH_SECONDS sets the file's length (default 60).

bench_need_decoder_bench() {
    local prog="$BENCH_BUILD_DIR/tests/t_audio_decoders_decoder_bench_test"
    if [[ ! -x "$prog" ]]; then
        cmake -S . -B "$BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$BENCH_BUILD_DIR" -j6 --target t_audio_decoders_decoder_bench_test >/dev/null
    fi
    echo "$prog"
}

# bench_decoder_wav: makes (once) $BENCH_TMP/decode.wav, 44.1 kHz stereo, a tone then noise.
bench_decoder_wav() {
    local wav="$BENCH_TMP/decode.wav" seconds=${BENCH_SECONDS:-60}
    if [[ ! -e "$wav" ]]; then
        local half=$((seconds / 2))
        sox -n -r 44100 -c 2 -b 16 "$BENCH_TMP/d1.wav" synth "$half" sine 440 sine 1250 vol 0.6
        sox -n -r 44100 -c 2 -b 16 "$BENCH_TMP/d2.wav" synth "$((seconds - half))" pinknoise vol 0.5
        sox "$BENCH_TMP/d1.wav" "$BENCH_TMP/d2.wav" "$wav"
    fi
    echo "$wav"
}

# bench_cpu_seconds CMD...: user+system CPU seconds of CMD (its output dropped).
bench_cpu_seconds() {
    local t
    t=$( { TIMEFORMAT='%U %S'; time "$@" >/dev/null 2>&1; } 2>&1 )
    awk -v u="${t% *}" -v s="${t#* }" 'BEGIN { printf "%.6f", u + s }'
}

# bench_decoder_figure NAME FILE TOOL...: our decoder and the tool on FILE.
bench_decoder_figure() {
    local name=$1 file=$2
    shift 2
    local prog out cpu audio tool
    prog=$(bench_need_decoder_bench)
    out=$(WAVEHUB_BENCH_FILE="$file" "$prog" --gtest_filter=DecoderBench.DecodeCpuPerAudioSecond)
    cpu=$(awk '/^bench-decode-cpu-seconds/ { print $2 }' <<<"$out")
    audio=$(awk '/^bench-decode-audio-seconds/ { print $2 }' <<<"$out")
    tool=$(bench_cpu_seconds "$@")
    awk -v n="$name" -v a="$audio" -v c="$cpu" -v t="$tool" -v tn="$1" 'BEGIN {
        ours = c > 0 ? a / c : 0; theirs = t > 0 ? a / t : 0
        printf "%s: %.0fx real time (beside: %s %.0fx)\n", n, ours, tn, theirs }'
}

figure_decode_wav() {
    local wav
    wav=$(bench_decoder_wav)
    bench_decoder_figure decode-wav "$wav" sox "$wav" -t raw -
}

figure_decode_flac() {
    local wav flac="$BENCH_TMP/decode.flac"
    wav=$(bench_decoder_wav)
    [[ -e "$flac" ]] || flac -s -f -o "$flac" "$wav"
    bench_decoder_figure decode-flac "$flac" flac -s -d -c --force-raw-format --endian=little --sign=signed "$flac"
}

figure_decode_ogg() {
    local wav ogg="$BENCH_TMP/decode.ogg"
    wav=$(bench_decoder_wav)
    [[ -e "$ogg" ]] || oggenc -Q -o "$ogg" "$wav"
    bench_decoder_figure decode-ogg "$ogg" oggdec -Q -R -o - "$ogg"
}

figure_decode_mp3() {
    local wav mp3="$BENCH_TMP/decode.mp3"
    wav=$(bench_decoder_wav)
    [[ -e "$mp3" ]] || lame --quiet -b 128 "$wav" "$mp3"
    bench_decoder_figure decode-mp3 "$mp3" mpg123 -q -s "$mp3"
}

figure_decode_aac() {
    local wav aac="$BENCH_TMP/decode.aac"
    wav=$(bench_decoder_wav)
    [[ -e "$aac" ]] || ffmpeg -v error -y -i "$wav" -c:a aac -b:a 128k -f adts "$aac"
    bench_decoder_figure decode-aac "$aac" faad -q -d -f 2 -w "$aac"
}
