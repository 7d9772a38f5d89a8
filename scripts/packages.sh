#!/usr/bin/env bash
# Installs the Debian packages named that this machine lacks:
#   packages.sh PACKAGE...
set -euo pipefail
need=()
for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
export DEBIAN_FRONTEND=noninteractive
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "packages.sh: installing ${need[*]}" >&2
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${need[@]}" >/dev/null
