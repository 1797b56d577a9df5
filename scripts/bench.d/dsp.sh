# The PCM path's processors: the sample-rate converter (to 48 kHz stereo and to
# 22.05 kHz mono), the crossfader (1 s line, a fade every 10 s) and the gain (+6 dB),
# each over 60 s (BENCH_SECONDS) of 44.1 kHz stereo in 4,608-byte blocks, in multiples
# of real time (audio seconds per CPU second; ours: the processing alone), beside sox
# doing the like work on the same PCM (the whole process, files included).

bench_dsp_pcm() {
    local pcm="$BENCH_TMP/dsp.raw" seconds=${BENCH_SECONDS:-60}
    if [[ ! -e "$pcm" ]]; then
        local half=$((seconds / 2))
        sox -n -r 44100 -c 2 -b 16 -e signed -t raw "$BENCH_TMP/dsp1.raw" synth "$half" sine 440 sine 1250 vol 0.6
        sox -n -r 44100 -c 2 -b 16 -e signed -t raw "$BENCH_TMP/dsp2.raw" synth "$((seconds - half))" pinknoise vol 0.5
        cat "$BENCH_TMP/dsp1.raw" "$BENCH_TMP/dsp2.raw" >"$pcm"
    fi
    echo "$pcm"
}

# bench_dsp_sox_x SECONDS SOX-ARGS...: audio seconds per CPU second of one sox run.
bench_dsp_sox_x() {
    local seconds=$1 t
    shift
    t=$( { TIMEFORMAT='%U %S'; time sox "$@" >/dev/null 2>&1; } 2>&1 )
    awk -v u="${t% *}" -v s="${t#* }" -v n="$seconds" 'BEGIN { c = u + s; if (c < 0.001) c = 0.001; printf "%.1f", n / c }'
}

figure_dsp() {
    local pcm prog seconds out raw
    pcm=$(bench_dsp_pcm)
    prog="$BENCH_BUILD_DIR/tests/t_audio_dsp_dsp_bench_test"
    if [[ ! -x "$prog" ]]; then
        cmake -S . -B "$BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$BENCH_BUILD_DIR" -j6 --target t_audio_dsp_dsp_bench_test >/dev/null
    fi
    seconds=$(awk -v b="$(stat -c %s "$pcm")" 'BEGIN { print b / 176400 }')
    out=$(WAVEHUB_BENCH_PCM="$pcm" "$prog" --gtest_filter=DspBench.Figures)
    raw="-t raw -e signed -b 16"
    ours() { echo "$out" | awk -v k="$1" '$1 == k { print $2 }'; }
    echo "dsp-resampler-48k: $(ours bench-resampler-48k-x-realtime)x real time (beside: sox rate 48000 $(bench_dsp_sox_x "$seconds" $raw -r 44100 -c 2 "$pcm" $raw -r 48000 -c 2 "$BENCH_TMP/dsp.out" rate 48000)x)"
    echo "dsp-resampler-22k-mono: $(ours bench-resampler-22k-mono-x-realtime)x real time (beside: sox rate 22050 remix 1-2 $(bench_dsp_sox_x "$seconds" $raw -r 44100 -c 2 "$pcm" $raw -r 22050 -c 1 "$BENCH_TMP/dsp.out" remix 1-2 rate 22050)x)"
    echo "dsp-crossfader: $(ours bench-crossfader-x-realtime)x real time (beside: sox delay 1 $(bench_dsp_sox_x "$seconds" $raw -r 44100 -c 2 "$pcm" $raw -r 44100 -c 2 "$BENCH_TMP/dsp.out" delay 1 1)x)"
    echo "dsp-gain: $(ours bench-gain-x-realtime)x real time (beside: sox vol 6dB $(bench_dsp_sox_x "$seconds" $raw -r 44100 -c 2 "$pcm" $raw -r 44100 -c 2 "$BENCH_TMP/dsp.out" vol 6dB)x)"
}
