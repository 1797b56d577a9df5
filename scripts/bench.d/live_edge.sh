# The live edge: how soon what the daemon does reaches its servers, and what its outputs
# cost while they wait for each other.
#
#   live-edge-latency      skip and DJ take-over to air (and the playlist's return) at a
#                          128k and a 32k Beacon output, with MP3 and with WAV songs
#                          (tests/fixtures/live_show.py); goals 3 s and 4 s
#   live-edge-wakeups      wake-ups per second per output with 1, 4 and 16 MP3 outputs,
#                          with MP3 and with WAV songs; goal at most 20
#   live-edge-first-byte   daemon start to the first audio byte at the server, median
#                          of 5; goal under 0.1 s
#   live-edge-cpu          four MP3 outputs (128k/44.1, 64k/22.05, 192k/48, 96k/32)
#                          playing WAV and MP3 songs beside four bare lame jobs encoding
#                          the same PCM, resampled by sox beforehand and fed in real time
#                          through a pipe, in the same window; goal at most 1.15 times
# BENCH_SECONDS sets the length of each measurement window (default 10).

LIVE_EDGE_CPU_OUTPUTS=("128000 44100" "64000 22050" "192000 48000" "96000 32000")

# bench_live_server RECORD: starts a Beacon test server (recording to RECORD, or
# nowhere); sets BENCH_LIVE_TITLE_PORT.
bench_live_server() {
    local log="$BENCH_TMP/live-server.$RANDOM.log"
    /usr/bin/python3 tests/fixtures/beacon_peer.py --port 0 --audio-out "$BENCH_TMP/live-conn.$RANDOM" \
        ${1:+--record "$1"} >"$log" &
    BENCH_PIDS+=("$!")
    bench_wait_for_file "$log" "^ports" 10
    BENCH_LIVE_TITLE_PORT=$(awk '/^ports/ { print $2; exit }' "$log")
}

# bench_live_songs: makes (once) a 60-s MP3 and a 60-s WAV of a tone and pink noise.
bench_live_songs() {
    if [[ ! -e "$BENCH_TMP/live.wav" ]]; then
        sox -q -n -r 44100 -c 2 -b 16 "$BENCH_TMP/live-a.wav" synth 30 sine 440 sine 1250 vol 0.5
        sox -q -n -r 44100 -c 2 -b 16 "$BENCH_TMP/live-b.wav" synth 30 pinknoise vol 0.4
        sox -q "$BENCH_TMP/live-a.wav" "$BENCH_TMP/live-b.wav" "$BENCH_TMP/live.wav"
        lame --quiet -b 192 "$BENCH_TMP/live.wav" "$BENCH_TMP/live.mp3"
    fi
}

# bench_live_conf FILE SONG OUTPUTS...: a configuration playing SONG (looped) to the
# test server, one MP3 output per "bitrate samplerate" word pair.
bench_live_conf() {
    local file=$1 song=$2 i=0 rate hz
    shift 2
    echo "$song" >"$BENCH_TMP/live.m3u"
    {
        printf 'log=1\nscreenlog=0\nlogfile=%s\nplaylistfile=%s\nshuffle=0\ncalendarfile=%s\n' \
            "$BENCH_TMP/live.log" "$BENCH_TMP/live.m3u" "$BENCH_TMP/live-calendar.xml"
        while (($# > 0)); do
            rate=$1 hz=$2
            shift 2
            printf 'outprotocol_%d=1\nencoder_%d=mp3\nbitrate_%d=%s\nsamplerate_%d=%s\nchannels_%d=2\n' \
                "$i" "$i" "$i" "$rate" "$i" "$hz" "$i"
            printf 'serverip_%d=127.0.0.1\nserverport_%d=%s\npassword_%d=bench\nendpointname_%d=out%d\n' \
                "$i" "$i" "$BENCH_LIVE_TITLE_PORT" "$i" "$i" "$i"
            i=$((i + 1))
        done
    } >"$file"
}

figure_live_edge_latency() {
    bench_need_binary
    local songs out line
    for songs in mp3 wav; do
        out=$(/usr/bin/python3 tests/fixtures/live_show.py --bin "$(realpath "$BENCH_BIN")" --songs "$songs") || return 1
        while read -r line; do
            set -- $line
            echo "live-edge-latency-$(($1 / 1000))k-$songs: skip $2 s, DJ $3 s, playlist back $4 s" \
                "(beside: goals 3 s, 4 s, 4 s)"
        done <<<"$out"
    done
}

# bench_live_wakeups COUNT SONG: wake-ups per second of the whole daemon, and per output.
bench_live_wakeups() {
    local count=$1 song=$2 seconds=${BENCH_SECONDS:-10} i words=()
    for ((i = 0; i < count; i++)); do words+=(128000 44100); done
    bench_live_conf "$BENCH_TMP/live-wake.conf" "$song" "${words[@]}"
    : >"$BENCH_TMP/live.log"
    bench_start_daemon "$BENCH_TMP/live-wake.conf"
    local pid=$BENCH_DAEMON_PID
    bench_wait_for_file "$BENCH_TMP/live.log" "Stream to 127.0.0.1 established" 10 || true
    sleep 4 # past the start, the rings at their bound
    local sw0 sw1 t0 t1 elapsed
    sw0=$(bench_switches "$pid")
    t0=$(date +%s.%N)
    sleep "$seconds"
    sw1=$(bench_switches "$pid")
    t1=$(date +%s.%N)
    bench_stop_daemon
    elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    awk -v n=$((sw1 - sw0)) -v s="$elapsed" -v c="$count" 'BEGIN { printf "%.1f/s per output (%.1f/s in all)", n / s / c, n / s }'
}

figure_live_edge_wakeups() {
    bench_need_binary
    bench_live_songs
    bench_live_server ""
    local count kind
    for kind in mp3 wav; do
        for count in 1 4 16; do
            echo "live-edge-wakeups-$count-$kind: $(bench_live_wakeups "$count" "$BENCH_TMP/live.$kind")" \
                "(beside: goal 20/s per output)"
        done
    done
}

figure_live_edge_first_byte() {
    bench_need_binary
    bench_live_songs
    local round times=() record t0 t1 i
    for round in 1 2 3 4 5; do
        record="$BENCH_TMP/live-first-$round.mp3"
        bench_live_server "$record"
        bench_live_conf "$BENCH_TMP/live-first.conf" "$BENCH_TMP/live.mp3" 128000 44100
        t0=$(date +%s.%N)
        bench_start_daemon "$BENCH_TMP/live-first.conf"
        for ((i = 0; i < 4000; i++)); do
            [[ -s "$record" ]] && break
            sleep 0.0025
        done
        t1=$(date +%s.%N)
        bench_stop_daemon
        [[ -s "$record" ]] || { echo "live-edge-first-byte: no audio within 10 s" >&2; return 1; }
        times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
    done
    echo "live-edge-first-byte: median $(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p) s of" \
        "${times[*]} (beside: goal 0.1 s)"
}

# bench_live_pacer RATE: copies standard input to standard output at RATE bytes a second.
bench_live_pacer() {
    /usr/bin/python3 -c '
import sys, time
rate = float(sys.argv[1]); out = sys.stdout.buffer; start = time.monotonic(); sent = 0
while True:
    piece = sys.stdin.buffer.read(4096)
    if not piece:
        break
    out.write(piece); out.flush(); sent += len(piece)
    pause = start + sent / rate - time.monotonic()
    if pause > 0:
        time.sleep(pause)
' "$1" 2>/dev/null
}

# bench_live_cpu SONG: the four outputs playing SONG beside the four lame jobs; the line.
bench_live_cpu() {
    local song=$1 seconds=${BENCH_SECONDS:-10} words=() out rate hz kbps pid lames=()
    for out in "${LIVE_EDGE_CPU_OUTPUTS[@]}"; do
        read -r rate hz <<<"$out"
        words+=("$rate" "$hz")
    done
    bench_live_conf "$BENCH_TMP/live-cpu.conf" "$song" "${words[@]}"
    : >"$BENCH_TMP/live.log"
    bench_start_daemon "$BENCH_TMP/live-cpu.conf"
    pid=$BENCH_DAEMON_PID
    bench_wait_for_file "$BENCH_TMP/live.log" "Stream to 127.0.0.1 established" 10 || true
    for out in "${LIVE_EDGE_CPU_OUTPUTS[@]}"; do
        read -r rate hz <<<"$out"
        kbps=$((rate / 1000))
        bench_live_pacer $((hz * 4)) <"$BENCH_TMP/live-$hz.raw" |
            lame --quiet -r -s "$(awk -v h="$hz" 'BEGIN { print h / 1000 }')" --bitwidth 16 --signed \
                --little-endian -m j -q 3 -b "$kbps" -t --noreplaygain - "$BENCH_TMP/live-lame-$hz.mp3" &
        lames+=("$!")
        BENCH_PIDS+=("$!")
    done
    sleep 3 # the daemon past its start, the lame jobs running
    local ours0 ours1 tool0=0 tool1=0 t0 t1 elapsed p
    ours0=$(bench_cpu_ns "$pid")
    for p in "${lames[@]}"; do tool0=$((tool0 + $(bench_cpu_ns "$p"))); done
    t0=$(date +%s.%N)
    sleep "$seconds"
    ours1=$(bench_cpu_ns "$pid")
    for p in "${lames[@]}"; do tool1=$((tool1 + $(bench_cpu_ns "$p"))); done
    t1=$(date +%s.%N)
    bench_stop_daemon
    for p in "${lames[@]}"; do kill "$p" 2>/dev/null || true; done
    elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    local ours=$((ours1 - ours0)) tool=$((tool1 - tool0))
    echo "$(bench_percent "$ours" "$elapsed") of one core for four outputs," \
        "$(awk -v a="$ours" -v b="$tool" 'BEGIN { printf "%.2f", a / b }') times the lame jobs" \
        "(beside: four lame jobs in real time $(bench_percent "$tool" "$elapsed"); goal at most 1.15 times)"
}

figure_live_edge_cpu() {
    bench_need_binary
    bench_live_songs
    bench_live_server ""
    local out rate hz kind
    for out in "${LIVE_EDGE_CPU_OUTPUTS[@]}"; do
        read -r rate hz <<<"$out"
        # The same PCM as the daemon encodes for that output, resampled beforehand.
        sox -q "$BENCH_TMP/live.wav" -t raw -r "$hz" -c 2 -b 16 -e signed "$BENCH_TMP/live-$hz.raw"
    done
    for kind in wav mp3; do
        echo "live-edge-cpu-$kind: $(bench_live_cpu "$BENCH_TMP/live.$kind")"
    done
}
