#!/usr/bin/env bash
# Real traffic through ostvxd in the live set-up's namespaces, with a second
# site for GRE:
#   traffic_test.sh OSTVXD OSTVXCTL LIVE_PROBE
# - HTTP over TCP forwarded by MAC and by NAT: every request answered (a
#   body of 100001 bytes through NAT whole too), and
#   the shares of 60 connections over servers of weights 3, 2 and 1 within
#   3 connections of 30, 20 and 10 (the choice is a weighted round robin:
#   one client, one connection after the other, gives the exact shares);
# - a UDP service (an echo server per server namespace): 30 datagrams, all
#   answered, shares within 2 of 15, 10 and 5;
# - datagrams of 4000 bytes, fragmented by the client's host, reassembled by
#   the engine, answered with their whole length;
# - GRE to the second site's ostvxd, whose own server answers the client;
# - a server quiesced hard takes no new connection while its established
#   one finishes; a server marked down takes no new connection;
# - the control socket: mode 0600, and a non-root peer refused even when the
#   file's mode lets it connect, with no command run;
# - a capture of both bridges read back by tshark with checksum validation:
#   no bad IPv4, TCP or UDP checksum, nothing malformed, no frame above the
#   MTU, and from the engines only ARP and IPv4 (TCP, UDP, GRE, ICMP, their
#   fragments) toward the set-up's own ranges;
# - GRE packets past the MTU fragmented by the first site and reassembled by
#   the second;
# - a hostile burst of 5000 random, truncated and malformed frames into the
#   first engine's TAP interface: it goes on forwarding, and both engines
#   unload on SIGTERM with exit code 0 and no buffer or memory left.
# Each step bounds its traffic in count and time; the set-up removes
# everything on exit. Skipped (77) where it cannot run, with the reason.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
setup="$root/scripts/live/setup.sh"
# One prefix per checkout: runs from two checkouts on one machine do not
# meet, and a run clears what a killed run of its own checkout left.
prefix="ox$(printf %s "$root" | cksum | awk '{print $1 % 1000000}')x-"
need=tcpdump,tshark,setpriv

if [ "${1:-}" != --inside ]; then
    if [ $# -ne 3 ]; then
        sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
    fi
    for b in "$@"; do [ -x "$b" ] || { echo "FAIL: $b is not built" >&2; exit 1; }; done
    if ! reason=$("$setup" --prefix "$prefix" --need "$need" check 2>&1); then
        echo "SKIPPED: $reason"
        exit 77
    fi
    "$setup" --prefix "$prefix" --site2 --need "$need" -- bash "$0" --inside "$@"
    exit $?
fi

# ---- Inside the set-up ------------------------------------------------------------------
ostvxd=$2
probe=$4
run=$OSTVX_RUN_DIR
# Where a non-root user can run it too.
ctl="$run/ostvxctl"
install -m 0755 "$3" "$ctl" || exit 1
sock1="$run/site1.sock"
sock2="$run/site2.sock"
mac1=02:00:00:0a:00:02
mac2=02:00:00:0b:00:02
passed=0
failures=0

ok() {
    echo "ok: $*"
    passed=$((passed + 1))
}
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
check() {  # description command...
    local what=$1
    shift
    if "$@"; then ok "$what"; else fail "$what"; fi
}
ctl1() { "$ctl" -s "$sock1" "$@"; }
ctl2() { "$ctl" -s "$sock2" "$@"; }
client() { ip netns exec "$OSTVX_NS_CLIENT" "$@"; }
alive() { kill -0 "$1" 2>/dev/null; }

# The answer to one request, or "(none)".
ask() {
    local out
    out=$(client curl -s --max-time 2 "$1") || out=""
    echo "${out:-(none)}"
}
# "NAME COUNT" per answer of n requests, sorted by name.
tally() {  # url n
    local i
    for i in $(seq "$2"); do ask "$1"; done | sort | uniq -c | awk '{print $2, $1}'
}
count_of() {  # tally name
    awk -v n="$2" '$1 == n {c = $2} END {print c + 0}' <<<"$1"
}
within() {  # value want tolerance
    [ "$1" -ge $(($2 - $3)) ] && [ "$1" -le $(($2 + $3)) ]
}
shares() {  # what tally tolerance name=want...
    local what=$1 t=$2 tol=$3 good=1 pair
    shift 3
    [ "$(count_of "$t" "(none)")" -eq 0 ] || good=""
    for pair in "$@"; do within "$(count_of "$t" "${pair%=*}")" "${pair#*=}" "$tol" || good=""; done
    if [ -n "$good" ]; then ok "$what: $(tr '\n' ' ' <<<"$t")"; else fail "$what: $(tr '\n' ' ' <<<"$t")"; fi
}

# ---- Engines and captures ------------------------------------------------------------

capture() {  # namespace file; the pid is left in $cap_pid
    ip netns exec "$1" tcpdump -i "$OSTVX_BRIDGE" -s 0 -U --immediate-mode -w "$2" >/dev/null 2>"$2.log" &
    cap_pid=$!
    local i
    for i in $(seq 50); do grep -q listening "$2.log" 2>/dev/null && return 0; sleep 0.1; done
    fail "tcpdump does not start in $1: $(cat "$2.log")"
}
stop_capture() {  # pid
    kill -TERM "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

capture "$OSTVX_NS_LB" "$run/site1.pcap"
cap1=$cap_pid
capture "$OSTVX_NS_LB2" "$run/site2.pcap"
cap2=$cap_pid

ip netns exec "$OSTVX_NS_LB" "$ostvxd" --name lb \
    --dev "eth0=$OSTVX_TAP,$OSTVX_ENGINE_ADDR/24,$OSTVX_ENGINE_SERVER_SIDE_ADDR/24,$OSTVX_SITE1_WAN_ADDR/24,$OSTVX_CLUSTER_ADDR/24,$OSTVX_SITE2_CLUSTER_ADDR/24,mac=$mac1" \
    --socket "$sock1" 2>"$run/site1.log" &
d1=$!
ip netns exec "$OSTVX_NS_LB2" "$ostvxd" --name site2 --dev "eth0=$OSTVX_TAP,$OSTVX_SITE2_ADDR/24,mac=$mac2" \
    --socket "$sock2" 2>"$run/site2.log" &
d2=$!
ready=""
for _ in $(seq 100); do
    ctl1 status >/dev/null 2>&1 && ctl2 status >/dev/null 2>&1 && ready=1 && break
    sleep 0.1
done
if [ -z "$ready" ]; then
    fail "the engines do not answer on their sockets"
    cat "$run/site1.log" "$run/site2.log" >&2
    exit 1
fi
check "the first engine's banner on its stderr" grep -q "Ostrel load balancer version .* starting" "$run/site1.log"

cat >"$run/site1.conf" <<EOF
# A UDP service over the same servers.
port add $OSTVX_CLUSTER_ADDR 7 method mac proto udp
server add $OSTVX_CLUSTER_ADDR 7 198.51.100.11 weight 3 name s1
server add $OSTVX_CLUSTER_ADDR 7 198.51.100.12 weight 2 name s2
server add $OSTVX_CLUSTER_ADDR 7 198.51.100.13 weight 1 name s3
# The second site's cluster: its engine is the one server, in GRE.
cluster add $OSTVX_SITE2_CLUSTER_ADDR
port add $OSTVX_SITE2_CLUSTER_ADDR 80 method mac proto tcp
server add $OSTVX_SITE2_CLUSTER_ADDR 80 $OSTVX_SITE2_ADDR type remote router $OSTVX_SITE2_ADDR name site2
EOF
cat >"$run/site2.conf" <<EOF
nfa $OSTVX_SITE2_ADDR
cluster add $OSTVX_SITE2_CLUSTER_ADDR
port add $OSTVX_SITE2_CLUSTER_ADDR 80 method mac proto tcp
server add $OSTVX_SITE2_CLUSTER_ADDR 80 $OSTVX_REMOTE_SERVER_ADDRS name $OSTVX_REMOTE_SERVER_NAMES
EOF
check "the demo's configuration applies" ctl1 apply "$root/scripts/live/demo.conf"
check "the UDP and GRE configuration applies" ctl1 apply "$run/site1.conf"
check "the second site's configuration applies" ctl2 apply "$run/site2.conf"
ctl1 debug 0 >/dev/null
ctl2 debug 0 >/dev/null

set -- $OSTVX_SERVER_NAMES
i=0
for ns in $OSTVX_NS_SERVERS; do
    i=$((i + 1))
    ip netns exec "$ns" "$probe" udp-echo "$OSTVX_CLUSTER_ADDR" 7 "s$i" 120 &
done

# ---- Forwarding ------------------------------------------------------------------------

shares "MAC forwarding, 60 connections" "$(tally "http://$OSTVX_CLUSTER_ADDR/" 60)" 3 s1=30 s2=20 s3=10
shares "NAT, 60 connections" "$(tally "http://$OSTVX_CLUSTER_ADDR:8080/" 60)" 3 s1=30 s2=20 s3=10
# Many full-sized segments from the server, each rewritten on the way back.
big=$(client curl -s --max-time 5 "http://$OSTVX_CLUSTER_ADDR:8080/big" | tr -d s123 | wc -c)
check "a body of 100001 bytes through NAT comes whole" test "$(client curl -s --max-time 5 \
    "http://$OSTVX_CLUSTER_ADDR:8080/big" | wc -c)" -eq 100001 -a "$big" -eq 0
sleep 0.2  # the echo servers are bound
udp=$(client "$probe" udp-ask "$OSTVX_CLUSTER_ADDR" 7 100 30 | awk '{print $1}' | sort | uniq -c | awk '{print $2, $1}')
shares "UDP, 30 datagrams" "$udp" 2 s1=15 s2=10 s3=5
frag=$(client "$probe" udp-ask "$OSTVX_CLUSTER_ADDR" 7 4000 6)
if [ "$(grep -cE '^s[123] 4000$' <<<"$frag")" -eq 6 ]; then
    ok "6 datagrams of 4000 bytes, fragmented, answered whole: $(tr '\n' ' ' <<<"$frag")"
else
    fail "datagrams of 4000 bytes: $(tr '\n' ' ' <<<"$frag")"
fi
shares "GRE to the second site, 9 connections" "$(tally "http://$OSTVX_SITE2_CLUSTER_ADDR/" 9)" 0 r1=9
# Full-sized segments do not fit the tunnel: the first site fragments them,
# the second reassembles them before it takes them out of GRE.
head -c 20000 /dev/zero | tr '\0' x >"$run/body"
post=$(client curl -s --max-time 5 --data-binary @"$run/body" "http://$OSTVX_SITE2_CLUSTER_ADDR/") || post=""
check "a request of 20000 bytes in full-sized segments through GRE is answered (${post:-nothing})" test "$post" = r1
check "the first site counts 10 connections to the second" \
    grep -qE "^  -> $OSTVX_SITE2_ADDR:80 +10 up +[0-9]+ +10  site2$" <(ctl1 list "$OSTVX_SITE2_CLUSTER_ADDR")
check "the second site counts 10 connections to its server" \
    grep -qE "^  -> $OSTVX_REMOTE_SERVER_ADDRS:80 +10 up +[0-9]+ +10  r1$" <(ctl2 list)

# ---- A server taken out of service ---------------------------------------------------------

# One connection held open; the server it went to is quiesced hard.
client "$probe" hold "$OSTVX_CLUSTER_ADDR" 80 2500 >"$run/hold.out" 2>"$run/hold.err" &
hold=$!
for _ in $(seq 30); do grep -q connected "$run/hold.err" && break; sleep 0.1; done
sleep 0.2
held=$(ctl1 list "$OSTVX_CLUSTER_ADDR" 80 | awk '$1 == "->" && $2 ~ /^[0-9]/ && $5 + 0 >= 1 {split($2, a, ":"); print a[1], $7}')
if [ "$(wc -l <<<"$held")" -ne 1 ] || [ -z "$held" ]; then
    fail "one held connection should show on one server: '$held'"
else
    read -r held_addr held_name <<<"$held"
    check "quiesce $held_name" ctl1 server set "$OSTVX_CLUSTER_ADDR" 80 "$held_addr" quiesce hard
    t=$(tally "http://$OSTVX_CLUSTER_ADDR/" 12)
    if [ "$(count_of "$t" "$held_name")" -eq 0 ] && [ "$(count_of "$t" "(none)")" -eq 0 ]; then
        ok "quiesced $held_name takes no new connection: $(tr '\n' ' ' <<<"$t")"
    else
        fail "quiesced $held_name: $(tr '\n' ' ' <<<"$t")"
    fi
    wait "$hold"
    check "the connection $held_name had finishes on it" test "$(cat "$run/hold.out")" = "$held_name"
    ctl1 server set "$OSTVX_CLUSTER_ADDR" 80 "$held_addr" quiesce off >/dev/null
fi
check "mark s1 down on both ports" ctl1 server down "$OSTVX_CLUSTER_ADDR" 80 198.51.100.11
ctl1 server down "$OSTVX_CLUSTER_ADDR" 8080 198.51.100.11 >/dev/null
for url in "http://$OSTVX_CLUSTER_ADDR/" "http://$OSTVX_CLUSTER_ADDR:8080/"; do
    t=$(tally "$url" 12)
    if [ "$(count_of "$t" s1)" -eq 0 ] && [ "$(count_of "$t" "(none)")" -eq 0 ]; then
        ok "s1 marked down takes no new connection at $url: $(tr '\n' ' ' <<<"$t")"
    else
        fail "s1 marked down at $url: $(tr '\n' ' ' <<<"$t")"
    fi
done
ctl1 server up "$OSTVX_CLUSTER_ADDR" 80 198.51.100.11 >/dev/null
ctl1 server up "$OSTVX_CLUSTER_ADDR" 8080 198.51.100.11 >/dev/null

# ---- The control socket's peer --------------------------------------------------------------

check "the control socket's mode is 0600" test "$(stat -c %a "$sock1")" = 600
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
nobody "$ctl" -s "$sock1" status >/dev/null 2>&1
check "a non-root user cannot reach a socket of mode 0600" test $? -eq 3
chmod 0666 "$sock1"
out=$(nobody "$ctl" -s "$sock1" cluster add 192.0.2.200 2>&1)
rc=$?
chmod 0600 "$sock1"
check "a non-root peer let through by the file mode is refused ($rc: $out)" test "$rc" -eq 1
check "and its command did not run" grep -qx "No cluster 192.0.2.200." <(ctl1 list 192.0.2.200)

stop_capture "$cap1"
stop_capture "$cap2"

# ---- The capture ---------------------------------------------------------------------------

# The frames that match, one line each; a filter tshark refuses shows as a
# line too, so that no check passes on it. The bridge carries each segment
# for the second site twice, bare and in GRE: no reassembly of TCP streams,
# which would take the second for an overlap.
tsh() {  # file [filter]
    tshark -r "$1" -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE \
        -o tcp.desegment_tcp_streams:FALSE \
        ${2:+-Y "$2"} 2>"$run/tshark.err" || echo "tshark failed: $(grep -v 'Running as user' "$run/tshark.err")"
}
ours='(ip.dst == 192.0.2.0/24 || ip.dst == 198.51.100.0/24 || ip.dst == 203.0.113.0/24)'
ours_arp='(arp.src.proto_ipv4 == 192.0.2.0/24 || arp.src.proto_ipv4 == 198.51.100.0/24 || arp.src.proto_ipv4 == 203.0.113.0/24)'
# What an engine may send: ARP for its ranges, IPv4 with TCP, UDP, GRE or
# ICMP (or a fragment of one) toward them, never to itself or to broadcast
# at the IPv4 level.
unexpected() {  # mac
    echo "eth.src == $1 && !((arp && $ours_arp) || (ip.version == 4 && ip.ttl > 0 && $ours && eth.dst != $1 &&" \
        "eth.dst != ff:ff:ff:ff:ff:ff && (tcp || udp || gre || icmp || ip.frag_offset > 0 || ip.flags.mf == 1)))"
}
# A TCP checksum of 0xFFFF is the 0x0000 of ones' complement (RFC 1624),
# which Linux writes so; tshark marks it, but it is sound.
bad='ip.checksum.status == "Bad" || (tcp.checksum.status == "Bad" && !tcp.checksum.ffff) ||'
bad+=' udp.checksum.status == "Bad" || _ws.malformed || frame.len > 1514'
for site in 1 2; do
    f="$run/site$site.pcap"
    mac=$([ $site = 1 ] && echo $mac1 || echo $mac2)
    n=$(tsh "$f" | wc -l)
    sent=$(tsh "$f" "eth.src == $mac" | wc -l)
    check "site $site's capture holds the run ($n frames, $sent from its engine)" test "$n" -gt 100 -a "$sent" -gt 10
    b=$(tsh "$f" "$bad")
    check "site $site: every frame well-formed with valid checksums, none above the MTU${b:+: $b}" test -z "$b"
    u=$(tsh "$f" "$(unexpected "$mac")")
    check "site $site: nothing its engine should not have sent${u:+: $u}" test -z "$u"
done
g=$(tsh "$run/site1.pcap" "eth.src == $mac1 && gre.key == 0xdeadbeef && ip.dst == $OSTVX_SITE2_ADDR" | wc -l)
check "the GRE frames to the second site are in the capture ($g)" test "$g" -ge 10
gf=$(tsh "$run/site1.pcap" "eth.src == $mac1 && ip.proto == 47 && ip.flags.mf == 1" | wc -l)
check "full-sized segments leave for the second site in GRE fragments ($gf)" test "$gf" -ge 10
fr=$(tsh "$run/site1.pcap" "eth.src == $mac1 && ip.flags.mf == 1 && ip.frag_offset == 0 && ip.proto == 17" | wc -l)
check "the engine sends the reassembled datagrams on in fragments ($fr first fragments)" test "$fr" -ge 6

# ---- Hostile frames ----------------------------------------------------------------------

capture "$OSTVX_NS_LB" "$run/hostile.pcap"
cap1=$cap_pid
check "a hostile burst is written into the engine's TAP interface" \
    ip netns exec "$OSTVX_NS_LB" "$probe" hostile "$OSTVX_TAP" "$mac1" 5000 4242
sleep 0.5
check "the engine still runs after the burst" alive "$d1"
shares "MAC forwarding after the burst" "$(tally "http://$OSTVX_CLUSTER_ADDR/" 6)" 0 s1=3 s2=2 s3=1
shares "NAT after the burst" "$(tally "http://$OSTVX_CLUSTER_ADDR:8080/" 6)" 0 s1=3 s2=2 s3=1
shares "GRE after the burst" "$(tally "http://$OSTVX_SITE2_CLUSTER_ADDR/" 3)" 0 r1=3
stop_capture "$cap1"
# The engine forwards by MAC what it is given, checksums unchecked, as a
# balancer does; what it builds or rewrites itself must be sound.
u=$(tsh "$run/hostile.pcap" "$(unexpected "$mac1")")
check "during the burst, nothing the engine should not have sent${u:+: $u}" test -z "$u"
# (A packet it tunnels keeps its inner header as it came: the outer one counts.)
b=$(tsh "$run/hostile.pcap" "eth.src == $mac1 && (ip.checksum.status#1 == \"Bad\" || frame.len > 1514)")
check "during the burst, the engine's own IPv4 headers are sound${b:+: $b}" test -z "$b"

# ---- Unload ---------------------------------------------------------------------------------

stopped() {  # pid name log
    kill -TERM "$1"
    local i
    for i in $(seq 100); do alive "$1" || break; sleep 0.1; done
    wait "$1"
    local rc=$?
    check "$2 stops on SIGTERM with exit code 0 ($rc)" test "$rc" -eq 0
    check "$2 unloads the module" grep -q "Ostrel load balancer version .* stopping" "$3"
    check "$2 leaves no buffer: $(grep 'buffers:' "$3")" grep -qE "buffers: ([0-9]+) allocated, \1 freed, 0 live" "$3"
    check "$2 leaves no memory: $(grep 'kernel memory:' "$3")" grep -q "kernel memory: 0 blocks, 0 bytes live" "$3"
}
stopped "$d1" "the first engine" "$run/site1.log"
stopped "$d2" "the second engine" "$run/site2.log"

echo "live traffic: $passed passed, $failures failed"
if [ "$failures" -ne 0 ]; then
    echo "--- first engine ---" >&2
    tail -n 20 "$run/site1.log" >&2
    echo "--- second engine ---" >&2
    tail -n 20 "$run/site2.log" >&2
    exit 1
fi
exit 0
