#!/usr/bin/env bash
# Builds devicefw and starts it in simulation on this machine: a fresh data
# tree (or the one named by DEVICEFW_ROOT), simulated boards, console and
# network links. Extra arguments go to devicefw ("-v" for debug output).
# A data tree this script made is removed when the firmware ends; one named
# by DEVICEFW_ROOT is kept. The console reads standard input: started in the
# background, give it </dev/null (a background job that reads the terminal
# is stopped).
#
#   scripts/sim.sh --sandbox   (as root) the same firmware in a network and
#                              mount namespace of its own, with loopback and a
#                              private portmapper, and a shell inside it
#                              (tests/system/dfwsys.py shell)
#   scripts/sim.sh --help      this text
# DEVICEFW_JOBS caps the build's parallel jobs (default: every core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
case "${1:-}" in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac

scripts/install-deps.sh build
cmake -S . -B build/sim -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEVICEFW_TESTS=OFF >/dev/null
ninja -C build/sim -j"${DEVICEFW_JOBS:-$(nproc)}" devicefw

if [ "${1:-}" = --sandbox ]; then
  DEVICEFW_BIN=$top/build/sim/devicefw exec /usr/bin/python3 "$top/tests/system/dfwsys.py" shell
fi

made=
if [ -z "${DEVICEFW_ROOT:-}" ]; then
  DEVICEFW_ROOT=$(mktemp -d /tmp/devicefw-sim.XXXXXX)
  made=$DEVICEFW_ROOT
fi
export DEVICEFW_ROOT
# devicefw reports the data root and what it serves itself. Ctrl-C reaches
# both: the shell waits for the firmware's end, then removes what it made.
status=0
build/sim/devicefw "$@" <&0 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM
while :; do
  wait $pid && status=0 || status=$?
  kill -0 $pid 2>/dev/null || break
done
if [ -n "$made" ]; then rm -rf -- "$made"; fi
exit $status
