#!/usr/bin/env bash
# Runs a command in a namespace of the live set-up (scripts/live/setup.sh):
#   ns.sh [--prefix P] ROLE COMMAND [ARGS...]
# ROLE: lb (the engine's host), client (the first client), c1.., s1...
# Example: scripts/live/ns.sh client curl -s http://192.0.2.100/
set -euo pipefail
prefix=${OSTVX_PREFIX:-ostvx-}
if [ "${1:-}" = --prefix ]; then
    prefix=${2:?--prefix needs a value}
    shift 2
fi
if [ $# -lt 2 ]; then
    sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
role=$1
shift
case "$role" in
client) role=c1 ;;
lb | c[0-9]* | s[0-9]*) ;;
*) echo "ns.sh: no role $role (lb, client, cN, sN)" >&2; exit 2 ;;
esac
ns="$prefix$role"
if ! ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$ns"; then
    echo "ns.sh: no namespace $ns; is scripts/live/setup.sh running?" >&2
    exit 1
fi
exec ip netns exec "$ns" "$@"
