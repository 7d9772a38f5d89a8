#!/usr/bin/env bash
# The engine on a live host: builds everything (release flavour), makes the
# live set-up's namespaces (scripts/live/setup.sh), starts ostvxd in the
# engine's, configures the cluster from scripts/live/demo.conf through
# `ostvxctl apply` (a port forwarded by MAC address and a port by NAT, over
# three servers of weights 3, 2 and 1), sends real HTTP requests with curl
# from the client's namespace and prints which server answered each and the
# engine's listing; then marks s1 down and does it again. Everything it made
# goes when it ends, however it ends. Needs root; installs what it lacks.
#   run.sh [REQUESTS]   requests per port and round, 1 to 200 (12)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --inside ]; then
    n=${1:-12}
    if ! [[ "$n" =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt 200 ]; then
        sed -n '10p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh: it needs root (network namespaces, interfaces, nginx on port 80)" >&2
        exit 3
    fi
    ./scripts/packages.sh cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev \
        iproute2 ethtool nginx-light curl procps util-linux
    jobs=$(nproc 2>/dev/null || echo 4)
    [ "$jobs" -gt 8 ] && jobs=8
    cmake --preset release >/dev/null
    cmake --build build/release -j "$jobs" >/dev/null
    exec scripts/live/setup.sh -- bash "$0" --inside "$n"
fi

# ---- Inside the set-up ------------------------------------------------------------------
n=$2
bin=$PWD/build/release
run=$OSTVX_RUN_DIR
sock="$run/control.sock"
ctl() { "$bin/ostvxctl" -s "$sock" "$@"; }

ip netns exec "$OSTVX_NS_LB" "$bin/ostvxd" \
    --dev "eth0=$OSTVX_TAP,$OSTVX_ENGINE_ADDR/24,$OSTVX_ENGINE_SERVER_SIDE_ADDR/24,$OSTVX_CLUSTER_ADDR/24" \
    --socket "$sock" 2>"$run/ostvxd.log" &
engine=$!
for _ in $(seq 50); do ctl status >/dev/null 2>&1 && break; sleep 0.1; done
sed 's/^/  | /' "$run/ostvxd.log"
ctl debug 0 >/dev/null
echo "\$ ostvxctl apply scripts/live/demo.conf"
ctl apply scripts/live/demo.conf

round() {  # title
    echo
    echo "== $1: $n requests per port from $OSTVX_NS_CLIENT ($OSTVX_CLIENT_ADDRS) =="
    local url answers a i
    for url in "http://$OSTVX_CLUSTER_ADDR/" "http://$OSTVX_CLUSTER_ADDR:8080/"; do
        answers=""
        for i in $(seq "$n"); do
            a=$(ip netns exec "$OSTVX_NS_CLIENT" curl -s --max-time 2 "$url") || a=""
            answers+="${a:--} "
        done
        printf '%-28s %s\n' "curl $url" "$answers"
        printf '%-28s %s\n' "" "$(tr ' ' '\n' <<<"$answers" | grep -v '^$' | sort | uniq -c | awk '{printf "%s %d  ", $2, $1}')"
    done
    echo
    echo "\$ ostvxctl list"
    ctl list
}

round "All servers up"
echo
echo "\$ ostvxctl server down $OSTVX_CLUSTER_ADDR 80 198.51.100.11   (and port 8080)"
ctl server down "$OSTVX_CLUSTER_ADDR" 80 198.51.100.11
ctl server down "$OSTVX_CLUSTER_ADDR" 8080 198.51.100.11
round "s1 marked down"

echo
kill -TERM "$engine"
wait "$engine"
rc=$?
sed -n '/stopping/,$p' "$run/ostvxd.log" | sed 's/^/  | /'
echo "ostvxd exited with $rc"
# scripts/live/bench.sh measures the same set-up under wrk.
exit "$rc"
