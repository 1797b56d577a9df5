# Loudness analysis: a 44.1 kHz stereo FLAC (BENCH_SECONDS, default 600) decoded and
# measured, in times real time per CPU second, beside metaflac --add-replay-gain on a
# copy of the same file; and the calculator's own pace (1 ms pause after every block),
# in times real time per wall-clock second.

bench_gain_run() {
    local prog="$BENCH_BUILD_DIR/tests/t_sources_gain_bench_test"
    if [[ ! -x "$prog" ]]; then
        cmake -S . -B "$BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$BENCH_BUILD_DIR" -j6 --target t_sources_gain_bench_test >/dev/null
    fi
    local flac="$BENCH_TMP/gain.flac" seconds=${BENCH_SECONDS:-600}
    if [[ ! -e "$flac" ]]; then
        sox -n -r 44100 -c 2 -b 16 "$BENCH_TMP/g1.wav" synth "$((seconds / 2))" pinknoise vol 0.4
        sox -n -r 44100 -c 2 -b 16 "$BENCH_TMP/g2.wav" synth "$((seconds - seconds / 2))" sine 200-8000 vol 0.5
        sox "$BENCH_TMP/g1.wav" "$BENCH_TMP/g2.wav" "$BENCH_TMP/g.wav"
        flac -s -f -o "$flac" "$BENCH_TMP/g.wav"
        rm -f "$BENCH_TMP"/g*.wav
    fi
    cp "$flac" "$BENCH_TMP/gain-copy.flac"
    local t0 t1
    t0=$(date +%s.%N)
    metaflac --add-replay-gain "$BENCH_TMP/gain-copy.flac"
    t1=$(date +%s.%N)
    WAVEHUB_BENCH_FILE="$flac" "$prog" --gtest_filter=GainBench.AnalysisSpeedAndCalculatorPace
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "bench-gain-metaflac-seconds %.6f\n", b - a }'
}

figure_gain_analysis() {
    local out
    out=$(bench_gain_run)
    awk '/^bench-gain-audio-seconds/ { a = $2 } /^bench-gain-cpu-seconds/ { c = $2 }
         /^bench-gain-metaflac-seconds/ { m = $2 }
         END { printf "gain-analysis: %.0fx real time (beside: metaflac --add-replay-gain %.0fx)\n",
               (c > 0 ? a / c : 0), (m > 0 ? a / m : 0) }' <<<"$out"
}

figure_gain_calculator_pace() {
    local out
    out=$(bench_gain_run)
    awk '/^bench-gain-audio-seconds/ { a = $2 } /^bench-gain-pace-seconds/ { p = $2 }
         /^bench-gain-metaflac-seconds/ { m = $2 }
         END { printf "gain-calculator-pace: %.0fx real time with its 1 ms pauses (beside: metaflac --add-replay-gain %.0fx)\n",
               (p > 0 ? a / p : 0), (m > 0 ? a / m : 0) }' <<<"$out"
}
