# The whole service on a playlist of MP3 tone tracks with Beacon outputs to the test
# server: the time from starting the daemon to the first byte at the server (goal
# <= 1 s), and the daemon's steady CPU and resident memory with one output (MP3 128k,
# 44.1 kHz stereo) and with four (128k/44.1, 64k/22.05, 192k/48, 96k/32), beside bare
# lame encoding the same audio at the same settings (goal: each output adds at most
# about 0.3 times what its bare encoder needs on top of that encoder). The idle daemon
# (empty playlist, no server) is the figure "idle".

# The outputs of the four-output run: bit rate (bit/s), sample rate (Hz).
BENCH_SERVICE_OUTPUTS=("128000 44100" "64000 22050" "192000 48000" "96000 32000")

# bench_service_setup [RECORD]: makes (once) a 30-s tone track and its playlist, and
# starts a Beacon test server (recording to RECORD when given); sets
# BENCH_SERVICE_TITLE_PORT to its title port.
bench_service_setup() {
    if [[ ! -e "$BENCH_TMP/service.m3u" ]]; then
        sox -q -n -r 44100 -c 2 -b 16 "$BENCH_TMP/service.wav" synth 30 sine 440 sine 1250 vol 0.5
        lame --quiet -b 192 "$BENCH_TMP/service.wav" "$BENCH_TMP/service.mp3"
        echo "$BENCH_TMP/service.mp3" >"$BENCH_TMP/service.m3u"
    fi
    local log="$BENCH_TMP/service-server.$RANDOM.log"
    /usr/bin/python3 tests/fixtures/beacon_peer.py --port 0 ${1:+--record "$1"} >"$log" &
    BENCH_PIDS+=("$!")
    bench_wait_for_file "$log" "^ports" 10
    BENCH_SERVICE_TITLE_PORT=$(awk '/^ports/ { print $2; exit }' "$log")
}

# bench_service_conf FILE COUNT: a configuration with the first COUNT outputs.
bench_service_conf() {
    local file=$1 count=$2 i
    {
        printf 'log=1\nscreenlog=0\nlogfile=%s\nplaylistfile=%s\nshuffle=0\ncalendarfile=%s\n' \
            "$BENCH_TMP/service.log" "$BENCH_TMP/service.m3u" "$BENCH_TMP/service-calendar.xml"
        for ((i = 0; i < count; i++)); do
            read -r rate hz <<<"${BENCH_SERVICE_OUTPUTS[$i]}"
            printf 'outprotocol_%d=1\nencoder_%d=mp3\nbitrate_%d=%s\nsamplerate_%d=%s\nchannels_%d=2\n' \
                "$i" "$i" "$i" "$rate" "$i" "$hz" "$i"
            printf 'serverip_%d=127.0.0.1\nserverport_%d=%s\npassword_%d=bench\nendpointname_%d=out%d\n' \
                "$i" "$i" "$BENCH_SERVICE_TITLE_PORT" "$i" "$i" "$i"
        done
    } >"$file"
}

figure_service_start_to_first_byte() {
    bench_need_binary
    local record="$BENCH_TMP/service-first.mp3" t0 t1 i
    bench_service_setup "$record"
    bench_service_conf "$BENCH_TMP/service1.conf" 1
    t0=$(date +%s.%N)
    bench_start_daemon "$BENCH_TMP/service1.conf"
    for ((i = 0; i < 2000; i++)); do
        [[ -s "$record" ]] && break
        sleep 0.005
    done
    t1=$(date +%s.%N)
    bench_stop_daemon
    if [[ ! -s "$record" ]]; then
        echo "service-start-to-first-byte: no audio within 10 s" >&2
        return 1
    fi
    echo "service-start-to-first-byte: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f s", b - a }')" \
        "(beside: goal 1 s)"
}

# bench_service_steady COUNT: CPU percent and RSS of the daemon over BENCH_SECONDS
# (default 20) with COUNT outputs, beside lame for the same audio.
bench_service_steady() {
    local count=$1 seconds=${BENCH_SECONDS:-20}
    bench_need_binary
    bench_service_setup
    bench_service_conf "$BENCH_TMP/service$count.conf" "$count"
    : >"$BENCH_TMP/service.log"
    bench_start_daemon "$BENCH_TMP/service$count.conf"
    local pid=$BENCH_DAEMON_PID
    bench_wait_for_file "$BENCH_TMP/service.log" "Stream to 127.0.0.1 established" 10 || true
    sleep 3 # past the run-ahead of the first seconds
    local cpu0 cpu1 t0 t1 elapsed rss
    cpu0=$(bench_cpu_ns "$pid")
    t0=$(date +%s.%N)
    sleep "$seconds"
    cpu1=$(bench_cpu_ns "$pid")
    t1=$(date +%s.%N)
    rss=$(awk '/^VmRSS/ { print $2 " " $3 }' /proc/"$pid"/status)
    bench_stop_daemon
    elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

    # lame on the same audio: the 30-s track decoded to PCM once, encoded per output.
    local i tool_s=0 t
    for ((i = 0; i < count; i++)); do
        read -r rate hz <<<"${BENCH_SERVICE_OUTPUTS[$i]}"
        t=$( { TIMEFORMAT='%U %S'; time lame --quiet -b $((rate / 1000)) --resample "$(awk -v h="$hz" 'BEGIN { print h / 1000 }')" \
            --noreplaygain "$BENCH_TMP/service.wav" "$BENCH_TMP/service-lame.mp3" >/dev/null 2>&1; } 2>&1 )
        tool_s=$(awk -v a="$tool_s" -v u="${t% *}" -v s="${t#* }" 'BEGIN { print a + u + s }')
    done
    local tool_ns
    tool_ns=$(awk -v s="$tool_s" -v e="$elapsed" 'BEGIN { printf "%d", s / 30 * e * 1e9 }')
    echo "service-steady-$count-output$([[ $count == 1 ]] || echo s): $(bench_percent $((cpu1 - cpu0)) "$elapsed") of one core," \
        "RSS $rss (beside: lame $(bench_percent "$tool_ns" "$elapsed") for the same audio)"
}

figure_service_steady_1() { bench_service_steady 1; }
figure_service_steady_4() { bench_service_steady 4; }
