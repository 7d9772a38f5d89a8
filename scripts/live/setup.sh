#!/usr/bin/env bash
# The live host's network: network namespaces for the engine, its clients
# and its servers, joined by a bridge inside the engine's namespace, with
# the engine's TAP interface on the bridge and nginx on every server.
# Nothing is made outside these namespaces, and nothing in them reaches
# out: no interface, route or address of the machine's own is touched.
#
#   setup.sh [OPTIONS] -- COMMAND [ARGS...]  set up, run COMMAND, tear down;
#                                            exits with COMMAND's status
#   setup.sh [OPTIONS] hold                  set up, wait for a signal, tear down
#   setup.sh [OPTIONS] down                  remove what a killed run left
#   setup.sh [OPTIONS] check                 only check that it can run here
#
#   --servers N    server namespaces, 1 to 50 (3)
#   --clients N    client namespaces, 1 to 20 (1)
#   --workers N    nginx worker processes per server, 1 to 16 (1)
#   --prefix P     prefix of the namespaces' names ("ostvx-")
#   --need T,...   further tools the caller needs, e.g. wrk,tcpdump,tshark
#   --site2        a second site, for GRE from the engine to another site's
#                  engine (below)
#
# Names (with the default prefix) and addresses, all in documentation ranges:
#   ostvx-lb      the engine's host: bridge br0 and TAP interface tap0 (for
#                 ostvxd, which gives the engine its addresses: 192.0.2.2 own,
#                 198.51.100.1 on the servers' side, cluster 192.0.2.100,
#                 return address 198.51.100.2), one veth port per host
#   ostvx-c1..    clients 192.0.2.10.. on eth0, the servers' subnet on-link
#   ostvx-s1..    servers 198.51.100.11.. on eth0, nginx on port 80 answering
#                 its own name ("s1"), and /big with 100001 of its first
#                 letter; the cluster address on lo with ARP for
#                 it suppressed (forwarding by MAC address), the client
#                 subnet on-link for their direct answers, and the default
#                 route via the engine's return address (NAT)
# With --site2, a second site joined to the first by a wide-area link (a
# veth between the two bridges) in 203.0.113.0/24, for cluster 192.0.2.101:
#   ostvx-lb2     the second engine's host: its own bridge br0 and TAP tap0
#                 (203.0.113.2 for its ostvxd; the first engine takes
#                 203.0.113.1 on that link)
#   ostvx-r1      its server 203.0.113.21, nginx answering "r1", with
#                 192.0.2.101 on lo (ARP quiet) and the client subnet reached
#                 over the link
# COMMAND runs with OSTVX_* variables that say all this (also written to
# RUN_DIR/env); scripts/live/ns.sh runs a command in one of the namespaces.
# Offloads are off on every interface made here: the engine reads whole
# frames with complete checksums from its TAP interface.
#
# Exit codes of its own: 2 usage, 3 it cannot run here (not root, a tool
# missing, no network namespaces), 1 the set-up failed.
set -uo pipefail

usage() {
    sed -n '2,/^set -uo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
    exit 2
}
die() {
    echo "setup.sh: $*" >&2
    exit 1
}
must() {
    "$@" || die "failed: $*"
}
cannot() {
    echo "setup.sh: cannot run here: $*" >&2
    exit 3
}

servers=3
clients=1
workers=1
prefix=ostvx-
need=""
site2=""
while [ $# -gt 0 ]; do
    case "$1" in
    --servers) servers=${2:-}; shift 2 || usage ;;
    --clients) clients=${2:-}; shift 2 || usage ;;
    --workers) workers=${2:-}; shift 2 || usage ;;
    --prefix) prefix=${2:-}; shift 2 || usage ;;
    --need) need=${2:-}; shift 2 || usage ;;
    --site2) site2=1; shift ;;
    -h | --help) usage ;;
    --) shift; mode=run; break ;;
    hold | down | check) mode=$1; shift; [ $# -eq 0 ] || usage; break ;;
    *) usage ;;
    esac
done
[ -n "${mode:-}" ] || usage
[ "$mode" != run ] || [ $# -gt 0 ] || usage
[[ "$servers" =~ ^[0-9]+$ ]] && [ "$servers" -ge 1 ] && [ "$servers" -le 50 ] || usage
[[ "$clients" =~ ^[0-9]+$ ]] && [ "$clients" -ge 1 ] && [ "$clients" -le 20 ] || usage
[[ "$workers" =~ ^[0-9]+$ ]] && [ "$workers" -ge 1 ] && [ "$workers" -le 16 ] || usage
# The prefix alone tells this run's namespaces from everything else.
[[ "$prefix" =~ ^[A-Za-z][A-Za-z0-9_-]{0,15}$ ]] || usage

run_dir="${TMPDIR:-/tmp}/${prefix}live"
lock="${TMPDIR:-/tmp}/${prefix}live.lock"
marker=".ostvx-live"
ns_lb="${prefix}lb"

# ---- Can it run here? -------------------------------------------------------------

check() {
    [ "$(id -u)" -eq 0 ] || cannot "it needs root (network namespaces, interfaces, nginx on port 80)"
    local t missing=()
    for t in ip ethtool nginx curl sysctl flock ${need//,/ }; do
        command -v "$t" >/dev/null 2>&1 || missing+=("$t")
    done
    [ ${#missing[@]} -eq 0 ] ||
        cannot "tools missing: ${missing[*]} (Debian's iproute2 ethtool nginx-light curl procps util-linux bring the set-up's own)"
    local probe="${prefix}probe$$"
    ip netns add "$probe" 2>/dev/null || cannot "no network namespaces can be made"
    ip netns del "$probe"
}

# ---- Removing what a run made --------------------------------------------------------

# This prefix's namespaces, and only those.
our_namespaces() {
    ip netns list 2>/dev/null | awk '{print $1}' |
        grep -E "^${prefix}(lb|lb2|c[0-9]+|s[0-9]+|r[0-9]+)$" || true
}

# True while any of the pids lives (or waits to be reaped).
alive() {
    local pid
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && return 0; done
    return 1
}

teardown() {
    local ns pid pids=() i
    # Whatever runs inside one of them is this run's: nginx, ostvxd,
    # clients started in it.
    for ns in $(our_namespaces); do mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2>/dev/null); done
    if [ ${#pids[@]} -gt 0 ]; then
        kill -TERM "${pids[@]}" 2>/dev/null
        for i in $(seq 30); do alive "${pids[@]}" || break; sleep 0.1; done
        for ns in $(our_namespaces); do mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2>/dev/null); done
        kill -KILL "${pids[@]}" 2>/dev/null
        for i in $(seq 20); do alive "${pids[@]}" || break; sleep 0.1; done
    fi
    # Deleting a namespace takes its interfaces with it: veths, bridge, TAP.
    for ns in $(our_namespaces); do ip netns del "$ns" 2>/dev/null || echo "setup.sh: $ns stays" >&2; done
    if [ -d "$run_dir" ] && [ -e "$run_dir/$marker" ]; then rm -rf "$run_dir"; fi
}

# ---- Making it --------------------------------------------------------------------------

in_ns() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

no_offloads() {  # namespace interface
    in_ns "$1" ethtool -K "$2" tx off gso off gro off tso off >/dev/null 2>&1 ||
        die "offloads stay on for $2 in $1"
}

new_namespace() {
    ip netns add "$1" || die "cannot make namespace $1"
    # No IPv6 chatter on the wire the engine reads.
    in_ns "$1" sysctl -qw net.ipv6.conf.default.disable_ipv6=1 net.ipv6.conf.all.disable_ipv6=1 >/dev/null 2>&1 || true
    must ip -n "$1" link set lo up
}

# A host's namespace, wired to the bridge by a veth pair: vNAME in the
# engine's namespace (the first site's, unless named), eth0 in the host's.
plug() {  # namespace short-name [bridge's namespace]
    local ns=$1 port="v$2" br_ns=${3:-$ns_lb}
    new_namespace "$ns"
    ip -n "$br_ns" link add "$port" type veth peer name eth0 netns "$ns" || die "cannot wire $ns"
    must ip -n "$br_ns" link set "$port" master br0 up
    no_offloads "$br_ns" "$port"
    no_offloads "$ns" eth0
    must ip -n "$ns" link set eth0 up
}

nginx_conf() {  # name dir
    cat <<EOF
# $1 of the live set-up: answers every request with its own name.
daemon on;
worker_processes $workers;
user www-data www-data;
pid $2/nginx.pid;
error_log $2/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $2/tmp/body;
    proxy_temp_path $2/tmp/proxy;
    fastcgi_temp_path $2/tmp/fastcgi;
    uwsgi_temp_path $2/tmp/uwsgi;
    scgi_temp_path $2/tmp/scgi;
    default_type text/plain;
    server {
        listen 80 default_server;
        location / { return 200 "$1\n"; }
        # A body of many full-sized segments, its last one odd.
        location = /big { alias $2/big; }
    }
}
EOF
}

# A server's namespace behind its veth: its address, a cluster address on lo
# (theirs too, for frames forwarded unchanged, but only the engine answers
# ARP for it), the client subnet on-link, and nginx answering its name.
server() {  # namespace name address cluster
    local ns=$1 name=$2 addr=$3 cluster=$4
    in_ns "$ns" sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 \
        net.ipv4.conf.eth0.arp_ignore=1 net.ipv4.conf.eth0.arp_announce=2 >/dev/null ||
        die "cannot quiet ARP in $ns"
    must ip -n "$ns" addr add "$addr/24" dev eth0
    must ip -n "$ns" addr add "$cluster/32" dev lo
    must ip -n "$ns" route add 192.0.2.0/24 dev eth0
    local dir="$run_dir/$name"
    mkdir -p "$dir/tmp" || die "cannot make $dir"
    nginx_conf "$name" "$dir" >"$dir/nginx.conf"
    head -c 100001 /dev/zero | tr '\0' "${name:0:1}" >"$dir/big" || die "cannot write $dir/big"
    in_ns "$ns" nginx -q -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" 9>&- </dev/null ||
        die "nginx does not start in $ns: $(tail -n 3 "$dir/error.log" 2>/dev/null)"
}

server_ready() {  # namespace name
    local ok=""
    for _ in $(seq 50); do
        [ "$(in_ns "$1" curl -s --max-time 1 http://127.0.0.1/ 2>/dev/null)" = "$2" ] && ok=1 && break
        sleep 0.1
    done
    [ -n "$ok" ] || die "nginx in $1 does not answer"
}

setup() {
    mkdir -p "$run_dir" && chmod 0755 "$run_dir" && touch "$run_dir/$marker" || die "cannot make $run_dir"

    new_namespace "$ns_lb"
    ip -n "$ns_lb" link add br0 type bridge || die "cannot make the bridge"
    must ip -n "$ns_lb" link set br0 up
    no_offloads "$ns_lb" br0
    # Persistent: ostvxd attaches to it by name and may come and go.
    ip -n "$ns_lb" tuntap add dev tap0 mode tap || die "cannot make the TAP interface"
    must ip -n "$ns_lb" link set tap0 mtu 1500 master br0 up
    no_offloads "$ns_lb" tap0

    local i ns addr name client_addrs="" server_addrs="" server_names="" client_ns="" server_ns=""
    for i in $(seq "$clients"); do
        ns="${prefix}c$i"
        addr="192.0.2.$((9 + i))"
        plug "$ns" "c$i"
        must ip -n "$ns" addr add "$addr/24" dev eth0
        must ip -n "$ns" route add 198.51.100.0/24 dev eth0
        client_ns+="$ns "
        client_addrs+="$addr "
    done
    for i in $(seq "$servers"); do
        ns="${prefix}s$i"
        name="s$i"
        addr="198.51.100.$((10 + i))"
        plug "$ns" "$name"
        server "$ns" "$name" "$addr" 192.0.2.100
        must ip -n "$ns" route add default via 198.51.100.2 dev eth0 onlink
        server_ns+="$ns "
        server_addrs+="$addr "
        server_names+="$name "
    done
    local site2_env=""
    if [ -n "$site2" ]; then
        local ns2="${prefix}lb2"
        new_namespace "$ns2"
        ip -n "$ns2" link add br0 type bridge || die "cannot make the second site's bridge"
        must ip -n "$ns2" link set br0 up
        no_offloads "$ns2" br0
        ip -n "$ns2" tuntap add dev tap0 mode tap || die "cannot make the second site's TAP interface"
        must ip -n "$ns2" link set tap0 mtu 1500 master br0 up
        no_offloads "$ns2" tap0
        # The wide-area link: one bridge's port to the other's.
        ip -n "$ns_lb" link add vsite2 type veth peer name vsite1 netns "$ns2" || die "cannot join the sites"
        must ip -n "$ns_lb" link set vsite2 master br0 up
        must ip -n "$ns2" link set vsite1 master br0 up
        no_offloads "$ns_lb" vsite2
        no_offloads "$ns2" vsite1
        ns="${prefix}r1"
        plug "$ns" r1 "$ns2"
        server "$ns" r1 203.0.113.21 192.0.2.101
        site2_env="export OSTVX_NS_LB2=$ns2
export OSTVX_SITE2_ADDR=203.0.113.2
export OSTVX_SITE1_WAN_ADDR=203.0.113.1
export OSTVX_SITE2_CLUSTER_ADDR=192.0.2.101
export OSTVX_NS_REMOTE_SERVERS=$ns
export OSTVX_REMOTE_SERVER_ADDRS=203.0.113.21
export OSTVX_REMOTE_SERVER_NAMES=r1"
        server_ready "$ns" r1
    fi
    # Every server answers before anyone is told to go.
    for i in $(seq "$servers"); do server_ready "${prefix}s$i" "s$i"; done

    cat >"$run_dir/env" <<EOF
export OSTVX_PREFIX=$prefix
export OSTVX_RUN_DIR=$run_dir
export OSTVX_NS_LB=$ns_lb
export OSTVX_TAP=tap0
export OSTVX_BRIDGE=br0
export OSTVX_ENGINE_ADDR=192.0.2.2
export OSTVX_ENGINE_SERVER_SIDE_ADDR=198.51.100.1
export OSTVX_CLUSTER_ADDR=192.0.2.100
export OSTVX_RETURN_ADDR=198.51.100.2
export OSTVX_NS_CLIENTS="${client_ns% }"
export OSTVX_NS_CLIENT=${prefix}c1
export OSTVX_CLIENT_ADDRS="${client_addrs% }"
export OSTVX_NS_SERVERS="${server_ns% }"
export OSTVX_SERVER_ADDRS="${server_addrs% }"
export OSTVX_SERVER_NAMES="${server_names% }"
$site2_env
EOF
}

# ---- The run ------------------------------------------------------------------------------

check
[ "$mode" = check ] && exit 0

exec 9>"$lock" || die "cannot open $lock"
flock -n 9 || die "another run with prefix $prefix is going on"

# A killed run left its namespaces and processes behind: they go first.
teardown
if [ "$mode" = down ]; then
    rm -f "$lock"
    exit 0
fi

child=""
finish() {
    local rc=$?
    trap - EXIT INT TERM HUP
    if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
        kill -TERM "$child" 2>/dev/null
        wait "$child" 2>/dev/null
    fi
    teardown
    rm -f "$lock"
    exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

setup

if [ "$mode" = hold ]; then
    echo "setup.sh: up; variables in $run_dir/env; stop with Ctrl-C or kill $$" >&2
    # A read no one answers: no waiting child is left behind when this
    # script is killed outright.
    mkfifo "$run_dir/hold" || die "cannot make $run_dir/hold"
    while :; do read -r <>"$run_dir/hold"; done
fi

# In the background with its input kept, so that a signal to this script
# ends it and tears down at once.
set -a
# shellcheck disable=SC1091
. "$run_dir/env"
set +a
"$@" 9>&- 0<&0 &
child=$!
wait "$child"
rc=$?
child=""
exit "$rc"
