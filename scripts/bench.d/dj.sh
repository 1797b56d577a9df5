# DJ take-over to air: a DJ of greater priority logs in while another streams; from its
# login line to its first PCM at a hub consumer (the old DJ stopped and drained, the
# gate reopened, the new DJ granted, its headers read, a new MP3 decoder started).
# 20 rounds (BENCH_DJ_ROUNDS); median and maximum; goal: at most 1 s.

figure_dj_takeover() {
    local rounds=${BENCH_DJ_ROUNDS:-20} prog out median max
    prog="$BENCH_BUILD_DIR/tests/t_sources_dj_dj_end_to_end_test"
    if [[ ! -x "$prog" ]]; then
        cmake -S . -B "$BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$BENCH_BUILD_DIR" -j6 --target t_sources_dj_dj_end_to_end_test >/dev/null
    fi
    out=$(WAVEHUB_BENCH_DJ_ROUNDS="$rounds" "$prog" --gtest_filter=DjEndToEnd.TakeOverBench)
    median=$(echo "$out" | awk '$1 == "bench-dj-takeover-median-ms" { print $2 }')
    max=$(echo "$out" | awk '$1 == "bench-dj-takeover-max-ms" { print $2 }')
    echo "dj-takeover: median ${median} ms, max ${max} ms over $rounds rounds, login line to first PCM at the hub (goal: at most 1000 ms; beside: no bare tool does this work)"
}
