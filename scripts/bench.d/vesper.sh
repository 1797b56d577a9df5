# One 128 kbit/s Vesper 2.1 output: CPU of its broadcaster thread streaming a full ring
# of MP3 to the Vesper test peer on loopback for 20 s (BENCH_SECONDS), as a share of one
# core, and its bytes per second against the 16000 the bit rate allows (within 5%),
# beside lame encoding the same 20 s of 44.1 kHz stereo to 128 kbit/s MP3 (an output may
# cost no more than about 0.3 times its encoder library).

figure_vesper_output() {
    local seconds=${BENCH_SECONDS:-20} prog out mp3 ns rate t
    prog="$BENCH_BUILD_DIR/tests/t_outputs_vesp2_bench_test"
    if [[ ! -x "$prog" ]]; then
        cmake -S . -B "$BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$BENCH_BUILD_DIR" -j6 --target t_outputs_vesp2_bench_test >/dev/null
    fi
    sox -n -r 44100 -c 2 -b 16 -e signed -t wav "$BENCH_TMP/vesper.wav" synth "$seconds" sine 440 vol 0.5
    mp3="$BENCH_TMP/vesper.mp3"
    t=$( { TIMEFORMAT='%U %S'; time lame --quiet -b 128 "$BENCH_TMP/vesper.wav" "$mp3"; } 2>&1 )
    out=$(WAVEHUB_BENCH_AUDIO="$mp3" WAVEHUB_BENCH_SECONDS="$seconds" "$prog" --gtest_filter=VesperBench.Figures)
    ns=$(echo "$out" | awk '$1 == "bench-vesper-cpu-ns" { print $2 }')
    rate=$(echo "$out" | awk '$1 == "bench-vesper-bytes-per-second" { print $2 }')
    echo "vesper-output-cpu: $(bench_percent "$ns" "$seconds") of a core sending ${rate}/s bytes, $(awk -v r="$rate" 'BEGIN { d = (r - 16000) * 100 / 16000; printf "%+.1f%% of 16000/s (%s)", d, (d <= 5 && d >= -5) ? "within 5%" : "OUTSIDE 5%" }') (beside: lame -b 128 on the same audio $(awk -v u="${t% *}" -v s="${t#* }" -v n="$seconds" 'BEGIN { printf "%.3f%%", (u + s) * 100 / n }'))"
}
