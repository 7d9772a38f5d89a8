#!/usr/bin/env bash
# Side by side under wrk, in the live set-up's namespaces (setup.sh):
#   (a) one server directly, no balancer on the way;
#   (b) the engine forwarding by MAC address, the servers answering the
#       clients directly;
#   (c) the engine by NAT, both directions through it;
# (b) and (c) over all the set-up's servers with equal weights. There is no
# HAProxy column: this project installs and runs no other load balancer, so
# the engine is set beside the servers alone.
# One run takes every case in turn for several rounds, the order rotated
# each round: samples on a shared machine differ by much from one run to the
# next, so it reports ranges. Per case: requests/s, p50 and p99 latency
# (wrk --latency), ostvxd's CPU seconds (utime+stime from /proc) per 10 000
# requests, the frames it handles per request, and what limits the case: the
# busiest thread of ostvxd, the busiest nginx process and wrk's threads, each
# as a share of one core over the sample.
# A benchmark, not a test: the test command does not run it. Needs root;
# builds the release flavour and installs what it lacks, as run.sh does.
#   bench.sh [--rounds N] [--duration S] [--connections C] [--clients N]
#            [--threads T] [--workers W] [--perf FILE]
#   --rounds N       rounds of every case once (5; 1 to 20)
#   --duration S     seconds per sample (5; 1 to 60)
#   --connections C  connections held open by wrk, split over the clients
#                    (64; at least clients x threads, at most 2000)
#   --clients N      client namespaces, one wrk in each (2; 1 to 8)
#   --threads T      wrk threads per client (3; 1 to 16)
#   --workers W      nginx worker processes per server (1; 1 to 16)
#   --perf FILE      after the rounds, one more sample of (b) with ostvxd
#                    under `perf record -e cpu-clock -g`, written to FILE;
#                    its shares per object and top functions are printed
# Time: about rounds x 3 x (duration + 1.5) seconds, plus the set-up's.
set -euo pipefail
cd "$(dirname "$0")/../.."

usage() {
    sed -n '19,31p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
number() {  # value min max
    [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]
}

if [ "${1:-}" != --inside ]; then
    rounds=5 duration=5 connections=64 clients=2 threads=3 workers=1 perf_file=""
    while [ $# -gt 0 ]; do
        case "$1" in
        --rounds) rounds=${2:-}; shift 2 || usage ;;
        --duration) duration=${2:-}; shift 2 || usage ;;
        --connections) connections=${2:-}; shift 2 || usage ;;
        --clients) clients=${2:-}; shift 2 || usage ;;
        --threads) threads=${2:-}; shift 2 || usage ;;
        --workers) workers=${2:-}; shift 2 || usage ;;
        --perf) perf_file=${2:-}; shift 2 || usage; [ -n "$perf_file" ] || usage ;;
        *) usage ;;
        esac
    done
    number "$rounds" 1 20 && number "$duration" 1 60 && number "$clients" 1 8 &&
        number "$threads" 1 16 && number "$workers" 1 16 &&
        number "$connections" $((clients * threads)) 2000 || usage
    if [ "$(id -u)" -ne 0 ]; then
        echo "bench.sh: it needs root (network namespaces, interfaces, nginx on port 80)" >&2
        exit 3
    fi
    pkgs=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev
        iproute2 ethtool nginx-light curl procps util-linux wrk)
    need=wrk
    if [ -n "$perf_file" ]; then
        pkgs+=(linux-perf)
        need+=,perf
        perf_file=$(realpath -m "$perf_file")
    fi
    ./scripts/packages.sh "${pkgs[@]}"
    jobs=$(nproc 2>/dev/null || echo 4)
    [ "$jobs" -gt 8 ] && jobs=8
    cmake --preset release >/dev/null
    cmake --build build/release -j "$jobs" --target ostvxd ostvxctl >/dev/null
    # A prefix per checkout: the live tests of another checkout may run
    # beside it.
    prefix="ob$(printf %s "$PWD" | cksum | awk '{print $1 % 1000000}')x-"
    exec scripts/live/setup.sh --prefix "$prefix" --clients "$clients" --workers "$workers" --need "$need" \
        -- bash "$0" --inside "$rounds" "$duration" "$connections" "$threads" "$workers" "$perf_file"
fi

# ---- Inside the set-up ------------------------------------------------------------------
rounds=$2 duration=$3 connections=$4 threads=$5 workers=$6 perf_file=$7
bin=$PWD/build/release
run=$OSTVX_RUN_DIR
sock="$run/control.sock"
hz=$(getconf CLK_TCK)
read -r -a client_ns <<<"$OSTVX_NS_CLIENTS"
read -r -a server_ns <<<"$OSTVX_NS_SERVERS"
read -r -a server_addrs <<<"$OSTVX_SERVER_ADDRS"
read -r -a server_names <<<"$OSTVX_SERVER_NAMES"
ctl() { "$bin/ostvxctl" -s "$sock" "$@"; }
die() {
    echo "bench.sh: $*" >&2
    exit 1
}

# The bridge is a plain switch here: bridged frames are not handed to the
# host's netfilter, whose hooks would run in ostvxd's writes (and in every
# case's path) for nothing. The keys exist only where the bridge's
# netfilter is loaded, and only per namespace.
nf=$(ip netns exec "$OSTVX_NS_LB" sh -c 'n=0; for k in /proc/sys/net/bridge/bridge-nf-call-*; do
    [ -e "$k" ] && echo 0 >"$k" && n=$((n + 1)); done; echo $n')

ip netns exec "$OSTVX_NS_LB" "$bin/ostvxd" \
    --dev "eth0=$OSTVX_TAP,$OSTVX_ENGINE_ADDR/24,$OSTVX_ENGINE_SERVER_SIDE_ADDR/24,$OSTVX_CLUSTER_ADDR/24" \
    --socket "$sock" 2>"$run/ostvxd.log" &
engine=$!
for _ in $(seq 50); do ctl status >/dev/null 2>&1 && break; sleep 0.1; done
ctl status >/dev/null 2>&1 || die "ostvxd does not answer: $(cat "$run/ostvxd.log")"
{
    echo "nfa $OSTVX_ENGINE_ADDR"
    echo "cluster add $OSTVX_CLUSTER_ADDR"
    echo "port add $OSTVX_CLUSTER_ADDR 80 method mac proto tcp"
    echo "port add $OSTVX_CLUSTER_ADDR 8080 method nat proto tcp"
    for i in "${!server_addrs[@]}"; do
        echo "server add $OSTVX_CLUSTER_ADDR 80 ${server_addrs[$i]} weight 1 name ${server_names[$i]}"
        echo "server add $OSTVX_CLUSTER_ADDR 8080 ${server_addrs[$i]} weight 1 mapport 80" \
            "return $OSTVX_RETURN_ADDR name ${server_names[$i]}"
    done
} >"$run/bench.conf"
out=$(ctl apply "$run/bench.conf" 2>&1) || die "the configuration is refused: $out"
# Traces off, as in the live tests: the figures are the forwarding's.
ctl debug 0 >/dev/null

cases=(a b c)
declare -A url title
url[a]="http://${server_addrs[0]}/"
url[b]="http://$OSTVX_CLUSTER_ADDR/"
url[c]="http://$OSTVX_CLUSTER_ADDR:8080/"
title[a]="(a) one server directly (${server_names[0]})"
title[b]="(b) the engine by MAC (${#server_addrs[@]} servers)"
title[c]="(c) the engine by NAT (${#server_addrs[@]} servers)"
for k in "${cases[@]}"; do
    got=$(ip netns exec "${client_ns[0]}" curl -s --max-time 2 "${url[$k]}") || got=""
    [[ " ${server_names[*]} " == *" $got "* ]] || die "${url[$k]} does not answer from ${client_ns[0]} (\"$got\")"
done

# ---- One sample ---------------------------------------------------------------------------

# utime+stime of a process or thread, in clock ticks; its name may hold
# anything, so the fields are counted after its closing parenthesis.
ticks() { cut -d')' -f2- "$1/stat" 2>/dev/null | awk '{print $12 + $13}'; }
# "ID NAME TICKS" per thread of ostvxd.
engine_threads() {
    local t
    for t in /proc/"$engine"/task/*; do echo "${t##*/} $(cat "$t/comm" 2>/dev/null) $(ticks "$t")"; done
}
# "PID SERVER TICKS" per nginx process of every server.
nginx_processes() {
    local i p
    for i in "${!server_ns[@]}"; do
        for p in $(ip netns pids "${server_ns[$i]}"); do
            if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = nginx ]; then echo "$p ${server_names[$i]} $(ticks "/proc/$p")"; fi
        done
    done
}
# The busiest of a before and an after list: "TICKS NAME".
busiest() {  # before after
    awk 'NR == FNR {t[$1] = $3; next} ($1 in t) && $3 - t[$1] >= m {m = $3 - t[$1]; n = $2} END {print m + 0, n}' "$1" "$2"
}
engine_frames() { ctl status | awk '$1 == "packets" {print $2}'; }
now_ms() { date +%s%3N; }

# Appends to $run/samples: case round requests/s p50-us p99-us errors
# requests ostvxd-ticks frames engine-thread-% its-name nginx-% its-server wrk-%
sample() {  # case round [perf]
    local k=$1 r=$2 i n c per extra d="$run/s.$1.$2"
    mkdir -p "$d"
    engine_threads >"$d/threads.0"
    nginx_processes >"$d/nginx.0"
    local e0 f0 t0 t1
    e0=$(ticks "/proc/$engine")
    f0=$(engine_frames)
    t0=$(now_ms)
    n=${#client_ns[@]}
    per=$((connections / n))
    extra=$((connections % n))
    local pids=()
    for i in "${!client_ns[@]}"; do
        c=$((per + (i < extra ? 1 : 0)))
        # The shell's children's ticks, read once wrk is reaped, are wrk's.
        ip netns exec "${client_ns[$i]}" sh -c 'wrk --latency -t "$1" -c "$2" -d "$3s" "$4" >"$5.out" 2>&1
            cut -d")" -f2- /proc/$$/stat | awk "{print \$14 + \$15}" >"$5.cpu"' \
            sh "$threads" "$c" "$duration" "${url[$k]}" "$d/wrk$i" &
        pids+=($!)
    done
    local perf_pid=""
    if [ -n "${3:-}" ]; then
        sleep 0.5
        perf record -q -e cpu-clock -g -p "$engine" -o "$perf_file" -- sleep $((duration > 1 ? duration - 1 : 1)) \
            >"$run/perf.log" 2>&1 &
        perf_pid=$!
    fi
    wait "${pids[@]}" || true
    [ -z "$perf_pid" ] || wait "$perf_pid" || echo "bench.sh: perf record failed: $(cat "$run/perf.log")" >&2
    t1=$(now_ms)
    local e1 f1
    e1=$(ticks "/proc/$engine")
    f1=$(engine_frames)
    engine_threads >"$d/threads.1"
    nginx_processes >"$d/nginx.1"
    local wall=$((t1 - t0)) et ng
    et=$(busiest "$d/threads.0" "$d/threads.1")
    ng=$(busiest "$d/nginx.0" "$d/nginx.1")
    cat "$d"/wrk*.out >"$d/wrk.all"
    # Latencies in microseconds; the slowest client's percentiles.
    awk -v k="$k" -v r="$r" -v wall="$wall" -v hz="$hz" -v threads="$threads" \
        -v e="$((e1 - e0))" -v f="$((f1 - f0))" -v et="$et" -v ng="$ng" '
        function us(v) {
            if (v ~ /us$/) return v + 0
            if (v ~ /ms$/) return v * 1000
            if (v ~ /m$/) return v * 60e6
            return v * 1e6
        }
        FNR == 1 && FILENAME ~ /\.cpu$/ { w = $1 / hz / (wall / 1000) / threads * 100; if (w > wrk) wrk = w; next }
        /Requests\/sec:/ { rps += $2 }
        / requests in / { req += $1 }
        $1 == "50%" { v = us($2); if (v > p50) p50 = v }
        $1 == "99%" { v = us($2); if (v > p99) p99 = v }
        /Socket errors:/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx responses:/ { err += $5 }
        END {
            split(et, a, " "); split(ng, b, " ")
            printf "%s %d %.0f %.0f %.0f %d %d %d %d %.0f %s %.0f %s %.0f\n", k, r, rps, p50, p99, err, req, e, f,
                a[1] / hz / (wall / 1000) * 100, a[2], b[1] / hz / (wall / 1000) * 100, b[2], wrk
        }' "$d/wrk.all" "$d"/wrk*.cpu >>"$run/samples"
    tail -n 1 "$run/samples"
}

show_sample() {  # samples line
    awk -v hz="$hz" '{
        cpu = $1 == "a" ? "-" : sprintf("%.3f s", $8 / hz / $7 * 10000)
        eng = $1 == "a" ? "" : sprintf("ostvxd %s %d %%, ", $11, $10)
        printf "  %s %s: %7.1f k/s  p50 %.2f ms  p99 %.2f ms  ostvxd %s/10k req  %s errors;" \
            "  busiest: %snginx %s %d %%, wrk %d %%/thread\n",
            $2 == 0 ? "profiled" : "round " $2, $1, $3 / 1000, $4 / 1000, $5 / 1000, cpu, $6, eng, $13, $12, $14
    }' <<<"$1"
}

# ---- The run -------------------------------------------------------------------------------

echo "bench.sh: $(nproc) CPUs, Linux $(uname -r); $rounds rounds of $duration s per case;" \
    "$connections connections from ${#client_ns[@]} client namespaces, wrk with $threads threads in each;" \
    "nginx with $workers worker(s) per server; ostvxd's traces off"
echo "bench.sh: no HAProxy column: this project installs and runs no other load balancer."
[ "$nf" -gt 0 ] && echo "bench.sh: bridged frames skip the host's netfilter in $OSTVX_NS_LB ($nf keys set to 0)."
echo "bench.sh: about $((rounds * 3 * (duration * 10 + 15) / 10)) s of samples"
: >"$run/samples"
for r in $(seq "$rounds"); do
    for j in 0 1 2; do
        k=${cases[$(((r - 1 + j) % 3))]}
        show_sample "$(sample "$k" "$r")"
        sleep 1
    done
done

echo
printf '%-40s %-17s %-13s %-13s %-15s %-9s %s\n' case "requests/s" "p50 ms" "p99 ms" "ostvxd CPU s" frames/ "errors"
printf '%-40s %-17s %-13s %-13s %-15s %-9s %s\n' "" "" "" "" "per 10k req" request ""
for k in "${cases[@]}"; do
    awk -v k="$k" -v hz="$hz" -v t="${title[$k]}" '
        function lohi(name, v) {
            if (!(name in lo) || v < lo[name]) lo[name] = v
            if (!(name in hi) || v > hi[name]) hi[name] = v
        }
        function range(name, fmt) { return sprintf(fmt "-" fmt, lo[name], hi[name]) }
        $1 == k {
            lohi("rps", $3 / 1000); lohi("p50", $4 / 1000); lohi("p99", $5 / 1000); err += $6
            if (k != "a") { lohi("cpu", $8 / hz / $7 * 10000); lohi("fpr", $9 / $7) }
        }
        END {
            printf "%-40s %-17s %-13s %-13s %-15s %-9s %d\n", t, range("rps", "%.1fk"), range("p50", "%.2f"),
                range("p99", "%.2f"), k == "a" ? "-" : range("cpu", "%.3f"), k == "a" ? "-" : range("fpr", "%.2f"), err
        }' "$run/samples"
done

echo
echo "What limits each case (share of one core over a sample, lowest-highest):"
for k in "${cases[@]}"; do
    awk -v k="$k" -v t="${title[$k]}" '
        function lohi(name, v) {
            if (!(name in lo) || v < lo[name]) lo[name] = v
            if (!(name in hi) || v > hi[name]) hi[name] = v
        }
        $1 == k {
            if (k != "a") { lohi("e", $10); en[$11]++ }
            lohi("n", $12); nn[$13]++; lohi("w", $14)
        }
        function most(arr,   x, m, best) { for (x in arr) if (arr[x] > m) { m = arr[x]; best = x } return best }
        END {
            e = k == "a" ? "no balancer" : sprintf("ostvxd thread %s %d-%d %%", most(en), lo["e"], hi["e"])
            n = sprintf("nginx of %s %d-%d %%", most(nn), lo["n"], hi["n"])
            w = sprintf("wrk %d-%d %%/thread", lo["w"], hi["w"])
            if (k != "a" && hi["e"] >= 85 && hi["e"] >= hi["n"]) v = "ostvxd\047s receive thread (" most(en) ")"
            else if (hi["n"] >= 85) v = "the server " most(nn) "\047s nginx"
            else if (hi["w"] >= 85) v = "wrk"
            else v = "none at 85 %: the connections\047 round trips"
            printf "  %-40s limited by %s\n  %-40s %s; %s; %s\n", t, v, "", e, n, w
        }' "$run/samples"
done

if [ -n "$perf_file" ]; then
    echo
    echo "One more sample of (b), ostvxd under perf ($perf_file):"
    show_sample "$(sample b 0 perf)"
    echo "  shares of ostvxd's samples per object:"
    perf report -i "$perf_file" --stdio --no-children --sort dso -g none 2>/dev/null | awk '/%/ {print "   ", $0}' | head -n 6
    # The host's side by its call chains (user stacks need frame pointers
    # this build lacks; the kernel's are whole).
    perf report -i "$perf_file" --stdio --children --sort sym -g none 2>/dev/null | awk '
        $NF == "ksys_write" {w = $1} $NF == "net_rx_action" {s = $1} $NF == "tcp_v4_rcv" {t = $1} $NF == "ksys_read" {r = $1}
        END {
            printf "  by the host kernel'"'"'s call chains: writes to the TAP interface %s, of which the softirq run in\n", w
            printf "    the writer (bridge, veth, the receiving host'"'"'s IP and TCP) %s, that TCP %s; reads %s\n", s, t, r
        }'
    echo "  top functions (self):"
    perf report -i "$perf_file" --stdio --no-children --sort dso,sym -g none 2>/dev/null | awk '/%/ {print "   ", $0}' |
        head -n 15 | cut -c1-120
fi

echo
kill -TERM "$engine"
rc=0
wait "$engine" || rc=$?
grep -E "buffers:|kernel memory:" "$run/ostvxd.log" | sed 's/^/  | /'
echo "ostvxd exited with $rc"
exit "$rc"
