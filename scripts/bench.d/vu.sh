# The VU image front running with 103 images and no client: percent of one core of the
# whole test process over BENCH_SECONDS (default 10), beside a bare sleep. Goal: the
# idle daemon stays under 0.1% with it.

figure_vu_idle() {
    local seconds=${BENCH_SECONDS:-10} prog="$BENCH_BUILD_DIR/tests/t_audio_vu_bench_test" ours t
    if [[ ! -x "$prog" ]]; then
        cmake -S . -B "$BENCH_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$BENCH_BUILD_DIR" -j6 --target t_audio_vu_bench_test >/dev/null
    fi
    ours=$(WAVEHUB_BENCH_VU_SECONDS="$seconds" "$prog" --gtest_filter=VuBench.IdleCpu | awk '/^bench-vu-idle-percent/ { print $2 }')
    t=$( { TIMEFORMAT='%U %S'; time sleep "$seconds"; } 2>&1 )
    echo "vu-idle: ${ours}% of one core (beside: sleep $(awk -v u="${t% *}" -v s="${t#* }" -v n="$seconds" 'BEGIN { printf "%.4f", (u + s) * 100 / n }')%; goal < 0.1%)"
}
