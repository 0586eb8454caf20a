#!/usr/bin/env bash
# Builds devicefw and starts it in simulation on this machine: a fresh data
# tree (or the one named by DEVICEFW_ROOT), simulated boards, console and
# network links. Extra arguments go to devicefw ("-v" for debug output).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh build
cmake -S . -B build/sim -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEVICEFW_TESTS=OFF >/dev/null
ninja -C build/sim devicefw

if [ -z "${DEVICEFW_ROOT:-}" ]; then
  DEVICEFW_ROOT=$(mktemp -d /tmp/devicefw-sim.XXXXXX)
fi
export DEVICEFW_ROOT
echo "devicefw: data root $DEVICEFW_ROOT" >&2
exec build/sim/devicefw "$@"
