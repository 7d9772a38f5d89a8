#!/usr/bin/env bash
# ostvxd refuses bad arguments, and an interface it cannot open, with one
# line on stderr and exit code 2, before it makes anything:
#   ostvxd_args_test.sh OSTVXD
# The interface case runs as root in a network namespace of its own (an
# interface that is no TAP one); elsewhere it is left out, with the reason.
set -uo pipefail
ostvxd=${1:?usage: ostvxd_args_test.sh OSTVXD}
failures=0

refused() {  # what-stderr-says arguments...
    local want=$1 err rc
    shift
    err=$(timeout 10 "$ostvxd" "$@" 2>&1 >/dev/null)
    rc=$?
    if [ "$rc" -ne 2 ] || [ "$(wc -l <<<"$err")" -ne 1 ] || [[ "$err" != *"$want"* ]]; then
        echo "FAIL: ostvxd $*: exit $rc, said: $err (want exit 2 and one line with \"$want\")" >&2
        failures=$((failures + 1))
    fi
}

refused "no --dev given"
refused "unknown argument \"--bogus\"" --bogus
refused "--dev needs a value" --dev
refused "want DEV=TAP" --dev eth0
refused "a device needs an address" --dev eth0=tap0
refused "\"tap/0\" is no interface name" --dev eth0=tap/0,192.0.2.2/24
refused "\"lo\" is no device name" --dev lo=tap0,192.0.2.2/24
refused "\"thisnameistoolongforlinux\" is no interface name" --dev eth0=thisnameistoolongforlinux,192.0.2.2/24
refused "\"192.0.2/24\" is no address" --dev eth0=tap0,192.0.2/24
refused "\"192.0.2.2/33\" is no address" --dev eth0=tap0,192.0.2.2/33
refused "\"192.0.2.2\" is no address" --dev eth0=tap0,192.0.2.2
refused "no station's MAC" --dev eth0=tap0,192.0.2.2/24,mac=01:00:5e:00:00:01
refused "the MTU must be" --dev eth0=tap0,192.0.2.2/24,mtu=100
refused "device eth0 given twice" --dev eth0=tap0,192.0.2.2/24 --dev eth0=tap1,198.51.100.1/24
refused "interface tap0 given twice" --dev eth0=tap0,192.0.2.2/24 --dev eth1=tap0,198.51.100.1/24
refused "want --route default via ADDR" --dev eth0=tap0,192.0.2.2/24 --route 192.0.2.1
refused "192.0.2.300\" is no address" --dev eth0=tap0,192.0.2.2/24 --route default via 192.0.2.300
refused "lies on no subnet" --dev eth0=tap0,192.0.2.2/24 --route default via 198.51.100.1
refused "--socket needs a path" --dev eth0=tap0,192.0.2.2/24 --socket ""

if [ "$(id -u)" -ne 0 ]; then
    echo "the interface case left out: it needs root"
elif ! unshare -n true 2>/dev/null; then
    echo "the interface case left out: no network namespace can be made"
else
    # Runs the same check inside: a veth interface cannot be attached as TAP.
    export -f refused
    export ostvxd failures
    unshare -n bash -c '
        ip link add d0 type veth peer name d1 || exit 3
        refused "cannot attach to TAP interface d0" --dev eth0=d0,192.0.2.2/24 --socket /nonexistent/x.sock
        exit $failures'
    rc=$?
    [ "$rc" -eq 3 ] && echo "the interface case left out: no veth interface here"
    [ "$rc" -ne 0 ] && [ "$rc" -ne 3 ] && failures=$((failures + rc))
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "ostvxd's arguments: all refusals as they should be"
