#!/usr/bin/env bash
# Builds and runs every test: the host build with AddressSanitizer and
# UndefinedBehaviorSanitizer, ThreadSanitizer for the threaded parts, and the
# armv5te cross build whose unit tests run under qemu-arm.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

scripts/install-deps.sh test

# What the tests must never change on the host.
host_state() {
  { ls -la /etc/network 2>&1; ls -la /tolvane 2>&1; ip route 2>&1 || true;
    ls -la /media/ram 2>&1; ls -la /root/kandelwisp.tar 2>&1; } | grep -v '^total' || true
}
before=$(host_state)

summary=()
run_ctest() {  # name, build dir, extra ctest args...
  local name=$1 dir=$2; shift 2
  local log="$dir/ctest.log"
  set +e
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 600 "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  summary+=("$name: $(grep -E 'tests passed|No tests were found' "$log" | tail -1)")
  return "$rc"
}

status=0
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEVICEFW_SANITIZE=ON >/dev/null
ninja -C build/asan -j"$jobs"
run_ctest "host asan+ubsan" build/asan || status=1

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEVICEFW_TSAN=ON >/dev/null
# The parts where threads meet: platform, SCPI engine, links, SPI layer.
tsan_folders=()
for f in platform scpi links hardware; do
  compgen -G "tests/$f/*.cpp" >/dev/null && tsan_folders+=("$f")
done
ninja -C build/tsan -j"$jobs" "${tsan_folders[@]/#/test_}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_ctest "host tsan" build/tsan -R "^($(IFS='|'; echo "${tsan_folders[*]}"))\\." || status=1

cmake -S . -B build/arm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armv5te.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEVICEFW_HOST_DEPS=OFF >/dev/null
# The program must build for the target; the frame, the SCPI engine, the
# platform layer and the chip drivers run their unit tests there too.
arm_folders=(platform frame scpi hardware)
ninja -C build/arm -j"$jobs" devicefw "${arm_folders[@]/#/test_}"
run_ctest "armv5te under qemu-arm" build/arm -R "^($(IFS='|'; echo "${arm_folders[*]}"))\\." || status=1

after=$(host_state)
if [ "$before" != "$after" ]; then
  echo "The tests changed the host outside their data roots:"
  diff <(echo "$before") <(echo "$after") || true
  status=1
fi

echo
printf '%s\n' "${summary[@]}"
passed=0; failed=0
for s in "${summary[@]}"; do
  if [[ $s =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1])); passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
done
echo "all: $passed passed, $failed failed"
exit $status
