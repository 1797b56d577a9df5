# One 128 kbit/s Beacon output: CPU of its source stream thread sending a full ring of
# MP3 to a Beacon peer on loopback for 20 s (BENCH_SECONDS), as a share of one core,
# beside lame encoding the same 20 s of 44.1 kHz stereo to 128 kbit/s MP3 (an output may
# cost no more than about 0.3 times its encoder library).

figure_beacon_output() {
    local seconds=${BENCH_SECONDS:-20} prog out mp3 ns bytes t
    prog="$BENCH_BUILD_DIR/tests/t_outputs_beacon_bench_test"
    if [[ ! -x "$prog" ]]; then
        cmake -S . -B "$BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$BENCH_BUILD_DIR" -j6 --target t_outputs_beacon_bench_test >/dev/null
    fi
    sox -n -r 44100 -c 2 -b 16 -e signed -t wav "$BENCH_TMP/beacon.wav" synth "$seconds" sine 440 vol 0.5
    mp3="$BENCH_TMP/beacon.mp3"
    t=$( { TIMEFORMAT='%U %S'; time lame --quiet -b 128 "$BENCH_TMP/beacon.wav" "$mp3"; } 2>&1 )
    out=$(WAVEHUB_BENCH_AUDIO="$mp3" WAVEHUB_BENCH_SECONDS="$seconds" "$prog" --gtest_filter=BeaconBench.Figures)
    ns=$(echo "$out" | awk '$1 == "bench-beacon-cpu-ns" { print $2 }')
    bytes=$(echo "$out" | awk '$1 == "bench-beacon-bytes" { print $2 }')
    echo "beacon-output-cpu: $(bench_percent "$ns" "$seconds") of a core sending $(bench_rate "$bytes" "$seconds") bytes (beside: lame -b 128 on the same audio $(awk -v u="${t% *}" -v s="${t#* }" -v n="$seconds" 'BEGIN { printf "%.3f%%", (u + s) * 100 / n }'))"
}
