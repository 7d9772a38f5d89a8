#!/usr/bin/env bash
# The live set-up: made as described, every server answers a client
# directly, and nothing is left afterwards; nor after the set-up is killed
# outright and run again. Skipped (77) where it cannot run, with the reason.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
setup="$root/scripts/live/setup.sh"
ns_sh="$root/scripts/live/ns.sh"
# A prefix of its own, so that runs from two work trees never meet.
prefix=ostvxt$$-
run_dir="${TMPDIR:-/tmp}/${prefix}live"
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if ! reason=$("$setup" --prefix "$prefix" check 2>&1); then
    echo "SKIPPED: $reason"
    exit 77
fi

ours() { ip netns list | awk '{print $1}' | grep -E "^${prefix}" || true; }
ours_running() { pgrep -f -- "$run_dir" || true; }

nothing_left() {  # what
    [ -z "$(ours)" ] || fail "$1: namespaces left: $(ours | tr '\n' ' ')"
    [ -z "$(ours_running)" ] || fail "$1: processes left: $(ours_running | tr '\n' ' ')"
    [ "$(ip -o link | wc -l)" -eq "$links_before" ] || fail "$1: the machine's own interfaces changed"
    [ ! -e "$run_dir" ] || fail "$1: $run_dir left"
}

"$setup" --prefix "$prefix" down || fail "clearing an earlier run"
links_before=$(ip -o link | wc -l)
routes_before=$(ip route show table all | md5sum)

# What the set-up made, seen from inside.
inspect='
set -u
rc=0
bad() { echo "  $*" >&2; rc=1; }
set -- $OSTVX_SERVER_NAMES
for a in $OSTVX_SERVER_ADDRS; do
    got=$(ip netns exec "$OSTVX_NS_CLIENT" curl -s --max-time 3 "http://$a/")
    [ "$got" = "$1" ] || bad "$a answered \"$got\", not \"$1\""
    shift
done
for ns in $OSTVX_NS_SERVERS; do
    ip -n "$ns" -br addr show dev lo | grep -q " 192.0.2.100/32" || bad "$ns lacks the cluster address on lo"
    [ "$(ip netns exec "$ns" sysctl -n net.ipv4.conf.eth0.arp_ignore)" = 1 ] || bad "$ns answers ARP for the cluster"
    ip -n "$ns" route show default | grep -q "via $OSTVX_RETURN_ADDR" || bad "$ns: default route not via the return address"
done
feats=$(ip netns exec "$OSTVX_NS_LB" ethtool -k "$OSTVX_TAP")
for f in tx-checksumming tcp-segmentation-offload generic-segmentation-offload generic-receive-offload; do
    echo "$feats" | grep -q "^$f: off" || bad "$OSTVX_TAP: $f is not off"
done
ip -n "$OSTVX_NS_LB" -br link show master "$OSTVX_BRIDGE" | grep -q "^$OSTVX_TAP " || bad "$OSTVX_TAP is not on the bridge"
# Nothing leads out of the namespaces: the engine'"'"'s holds no address at all.
[ -z "$(ip -n "$OSTVX_NS_LB" -4 -o addr show scope global)" ] || bad "the engine'"'"'s namespace holds an address"
exit $rc
'
"$setup" --prefix "$prefix" -- bash -c "$inspect" || fail "the set-up is not as described"
nothing_left "after a run"
[ "$(ip route show table all | md5sum)" = "$routes_before" ] || fail "the machine's own routes changed"

# A command's status comes back, and the set-up goes all the same.
"$setup" --prefix "$prefix" -- sh -c 'exit 7'
[ $? -eq 7 ] || fail "the command's status was not passed on"
nothing_left "after a failing command"

# Killed outright, it leaves everything; the next run clears it first.
"$setup" --prefix "$prefix" hold 2>/dev/null &
held=$!
for _ in $(seq 100); do [ -f "$run_dir/env" ] && break; sleep 0.1; done
[ -f "$run_dir/env" ] || fail "hold did not come up"
kill -KILL "$held"
wait "$held" 2>/dev/null
[ -n "$(ours)" ] && [ -n "$(ours_running)" ] || fail "a killed run should have left its namespaces and servers"
"$ns_sh" --prefix "$prefix" client curl -s --max-time 3 http://198.51.100.11/ | grep -qx s1 || fail "ns.sh did not reach s1"
# More servers, clients and nginx workers on request, over the leftovers.
"$setup" --prefix "$prefix" --servers 4 --clients 2 --workers 2 -- bash -c '
    [ "$OSTVX_SERVER_ADDRS" = "198.51.100.11 198.51.100.12 198.51.100.13 198.51.100.14" ] || exit 1
    for c in $OSTVX_NS_CLIENTS; do
        [ "$(ip netns exec "$c" curl -s --max-time 3 http://198.51.100.14/)" = s4 ] || exit 1
    done
    for s in $OSTVX_NS_SERVERS; do
        [ "$(ip netns pids "$s" | xargs -r ps -o args= -p | grep -c "^nginx: worker process")" -eq 2 ] || exit 1
    done' || fail "a run over a killed run's leftovers"
nothing_left "after a run over leftovers"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "live set-up: all checks passed"
