#!/usr/bin/env bash
# The layering, read from the include lines: each layer includes only what
# lies below it, the model's one upward include is the engine's header of
# connection-record removals, only the binding reaches the stand-in's
# network side, no unit above the runtime allocates kernel memory itself,
# and no header declares a prv_ helper. Prints every breach; exit 1 on any.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$root"

# Stand-in kernel headers every layer may name (with the limits below);
# the rest of platform/kernel (the umbrella kernel.h, the capability, and
# every network-side header: devices, handler chains, hooks, routing, ARP,
# the character device) is for the binding only.
kernel_basic="machine.h memory.h spinlock.h time.h console.h skbuff.h random.h"

# Directories (and single headers) each layer may include.
allowed_for() {
    case "$1" in
    include) echo "include/ kernel:machine.h kernel:spinlock.h" ;;
    runtime) echo "include/ runtime/ kernel-basic" ;;
    model) echo "include/ runtime/ model/ engine/EXC_ConnectionRemoval.h kernel-basic-no-memory" ;;
    engine) echo "include/ runtime/ model/ engine/ kernel-basic-no-memory" ;;
    ha) echo "include/ runtime/ model/ engine/ ha/ kernel-basic-no-memory" ;;
    control) echo "include/ runtime/ model/ engine/ ha/ control/ kernel-basic-no-memory" ;;
    platform/linux) echo "include/ runtime/ model/ engine/ ha/ control/ platform/linux/ platform/kernel/" ;;
    platform/kernel) echo "platform/kernel/" ;;
    esac
}

layer_of() {
    case "$1" in
    include/*) echo include ;;
    runtime/*) echo runtime ;;
    model/*) echo model ;;
    engine/*) echo engine ;;
    ha/*) echo ha ;;
    control/*) echo control ;;
    platform/linux/*) echo platform/linux ;;
    platform/kernel/*) echo platform/kernel ;;
    *) echo "" ;;
    esac
}

# dir/rel with ".." and "." folded, relative to the root.
normalise() {
    local IFS=/ part
    local -a out=()
    for part in $1; do
        case "$part" in
        "" | .) ;;
        ..) [ ${#out[@]} -gt 0 ] && unset 'out[${#out[@]}-1]' ;;
        *) out+=("$part") ;;
        esac
    done
    echo "${out[*]}"
}

permitted() {  # layer target
    local rule base
    for rule in $(allowed_for "$1"); do
        case "$rule" in
        */) [[ "$2" == "$rule"* ]] && return 0 ;;
        kernel:*) [ "$2" = "platform/kernel/${rule#kernel:}" ] && return 0 ;;
        kernel-basic | kernel-basic-no-memory)
            [[ "$2" == platform/kernel/* ]] || continue
            base=${2#platform/kernel/}
            [ "$rule" = kernel-basic-no-memory ] && [ "$base" = memory.h ] && continue
            [[ " $kernel_basic " == *" $base "* ]] && return 0
            ;;
        *) [ "$2" = "$rule" ] && return 0 ;;
        esac
    done
    return 1
}

fail=0
breach() {
    echo "layers: $*" >&2
    fail=1
}

mapfile -t files < <(find include runtime model engine ha control platform -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)
for f in "${files[@]}"; do
    layer=$(layer_of "$f")
    [ -n "$layer" ] || continue
    dir=$(dirname "$f")
    while IFS=: read -r line inc; do
        target=$(normalise "$dir/$inc")
        [ -e "$target" ] || target=$(normalise "$inc")  # a root-relative name
        permitted "$layer" "$target" || breach "$f:$line: $layer/ may not include $target"
    done < <(awk '/^[ \t]*#[ \t]*include[ \t]*"/ { s = $0; sub(/^[^"]*"/, "", s); sub(/".*$/, "", s); print NR ":" s }' "$f")

    # Kernel memory is the runtime's service; comments do not count.
    case "$layer" in runtime | platform/*) ;; *)
        while IFS= read -r hit; do
            breach "$f:${hit%%:*}: kernel allocation above the runtime (use runtime/EXC_Allocation.h)"
        done < <(sed -e 's://.*$::' "$f" | grep -nE '\b(kmalloc|kzalloc|kcalloc|krealloc|kfree|vmalloc|vfree)[[:space:]]*\(' || true)
        ;;
    esac

    # A prv_ helper stays static to its unit, so no header names one.
    if [[ "$f" == *.h ]]; then
        while IFS= read -r hit; do
            breach "$f:${hit%%:*}: a header names a prv_ helper"
        done < <(sed -e 's://.*$::' "$f" | grep -nE '\bprv_[A-Za-z0-9_]+' || true)
    fi
done
exit $fail
