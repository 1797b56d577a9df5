# Encoder threads: CPU time (thread clock) of the MP3 and AAC encoder threads per
# second of audio, 60 s at 128 kbit/s of 44.1 kHz stereo, fed through a real PCM hub
# in 4,608-byte blocks, beside the bare tool encoding the same PCM. Goal: at most 1.3
# times the tool.

# bench_encoder_pcm: makes (once) $BENCH_TMP/encoder.raw, a tone and pink noise.
bench_encoder_pcm() {
    local pcm="$BENCH_TMP/encoder.raw" seconds=${BENCH_SECONDS:-60}
    if [[ ! -e "$pcm" ]]; then
        local half=$((seconds / 2))
        sox -n -r 44100 -c 2 -b 16 -e signed -t raw "$BENCH_TMP/a.raw" synth "$half" sine 440 sine 1250 vol 0.6
        sox -n -r 44100 -c 2 -b 16 -e signed -t raw "$BENCH_TMP/b.raw" synth "$((seconds - half))" pinknoise vol 0.5
        cat "$BENCH_TMP/a.raw" "$BENCH_TMP/b.raw" >"$pcm"
    fi
    echo "$pcm"
}

bench_need_encoder_bench() {
    local prog="$BENCH_BUILD_DIR/tests/t_audio_encoders_encoder_bench_test"
    if [[ ! -x "$prog" ]]; then
        cmake -S . -B "$BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$BENCH_BUILD_DIR" -j6 --target t_audio_encoders_encoder_bench_test >/dev/null
    fi
    echo "$prog"
}

# bench_tool_ms_per_second SECONDS CMD...: user+system CPU of CMD per audio second.
bench_tool_ms_per_second() {
    local seconds=$1
    shift
    local t
    t=$( { TIMEFORMAT='%U %S'; time "$@" >/dev/null 2>&1; } 2>&1 )
    awk -v u="${t% *}" -v s="${t#* }" -v n="$seconds" 'BEGIN { printf "%.3f", (u + s) * 1000 / n }'
}

bench_encoder_figure() {
    local name=$1 encoder=$2
    shift 2
    local pcm prog seconds ours tool
    pcm=$(bench_encoder_pcm)
    prog=$(bench_need_encoder_bench)
    seconds=$(awk -v b="$(stat -c %s "$pcm")" 'BEGIN { print b / 176400 }')
    ours=$(WAVEHUB_BENCH_PCM="$pcm" WAVEHUB_BENCH_ENCODER="$encoder" "$prog" \
        --gtest_filter=EncoderBench.ThreadCpuPerAudioSecond | awk '/^bench-encoder-cpu-ms-per-audio-second/ { print $2 }')
    tool=$(bench_tool_ms_per_second "$seconds" "$@" )
    echo "$name: ${ours} ms CPU per audio second (beside: $1 ${tool} ms; ratio $(awk -v a="$ours" -v b="$tool" 'BEGIN { printf "%.2f", a / b }'), goal <= 1.3)"
}

figure_encoder_mp3() {
    local pcm
    pcm=$(bench_encoder_pcm)
    bench_encoder_figure encoder-mp3 mp3 lame --quiet -r --signed --little-endian --bitwidth 16 -s 44.1 \
        -b 128 -t --noreplaygain "$pcm" "$BENCH_TMP/lame.mp3"
}

figure_encoder_aac() {
    local pcm
    pcm=$(bench_encoder_pcm)
    bench_encoder_figure encoder-aac aacp ffmpeg -v error -y -threads 1 -f s16le -ar 44100 -ac 2 -i "$pcm" \
        -c:a aac -b:a 128k -f adts "$BENCH_TMP/ffmpeg.aac"
}
