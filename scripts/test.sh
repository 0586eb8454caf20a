#!/usr/bin/env bash
# Builds and runs every test but the slow ones (label slow, the soak: run
# them with ctest -C slow -L slow, see docs/testing.md): the host build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build/asan),
# ThreadSanitizer for the threaded parts (build/tsan), the armv5te cross
# build whose unit tests run under qemu-arm (build/arm), and a short run of
# every fuzz target (build/fuzz). Prints passed, failed and skipped per build
# and one closing line "all: N passed, N failed, N skipped". System tests
# skip without root; with CI=true a skipped system test fails the run: CI
# must exercise them all.
#   scripts/test.sh          everything above
#   scripts/test.sh --help   this text
# DEVICEFW_JOBS caps the parallel build jobs and tests (default: every core);
# DEVICEFW_FUZZ_RUNS sets each fuzz target's inputs (default 10,000; each
# run also ends after 90 seconds).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
case "${1:-}" in -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
jobs=${DEVICEFW_JOBS:-$(nproc)}

scripts/install-deps.sh test

# What the tests must never change on the host.
host_state() {
  { ls -la /etc/network 2>&1; ls -la /tolvane 2>&1; ip route 2>&1 || true;
    ls -la /media/ram 2>&1; ls -la /root/kandelwisp.tar 2>&1; } | grep -v '^total' || true
}
before=$(host_state)

# Counts of one ctest run from its JUnit report: "passed failed skipped
# skipped-system-tests". A test ctest could not run (missing program, failed
# fixture) counts as failed, as ctest itself counts it; a skip is a test that
# exited with its SKIP_RETURN_CODE or matched its skip pattern.
junit_counts() {  # junit report, file the failures are added to
  python3 - "$1" "$2" <<'PY'
import sys, xml.etree.ElementTree as ET
try:
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, ET.ParseError) as e:
    print("0 1 0 0")  # no report: the run itself failed
    sys.exit(0)
passed = failed = skipped = system_skipped = 0
for c in cases:
    status = c.get("status")
    skip = c.find("skipped")
    if status == "run":
        passed += 1
    elif status == "disabled" or (status == "notrun" and skip is not None and
                                  (skip.get("message") or "").startswith("SKIP_")):
        skipped += 1
        system_skipped += c.get("name", "").startswith("system.")
    else:
        failed += 1
        # The failure's name and the lines that tell most, for the closing list
        # (a long log's head scrolls away).
        out = (c.findtext("system-out") or "").splitlines()
        keys = [l for l in out if any(k in l for k in
                ("Failure", "FAILED", "WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                 "runtime error", "AssertionError", "Error", "Timeout", "#0 ", "#1 "))]
        with open(sys.argv[2], "a") as f:
            f.write("  %s (%s)\n" % (c.get("name"), status))
            for l in (keys or out)[:12]:
                f.write("      %s\n" % l[:200])
print(passed, failed, skipped, system_skipped)
PY
}
failures=$(mktemp)

summary=()
all_passed=0; all_failed=0; all_skipped=0
count() {  # name passed failed skipped
  summary+=("$1: $2 passed, $3 failed, $4 skipped")
  all_passed=$((all_passed + $2)); all_failed=$((all_failed + $3)); all_skipped=$((all_skipped + $4))
}

run_ctest() {  # name, build dir, extra ctest args...
  local name=$1 dir=$2; shift 2
  local junit="$dir/ctest-junit.xml"
  rm -f "$junit"
  set +e
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 600 --output-junit "$top/$junit" "$@") 2>&1 | tee "$dir/ctest.log"
  local rc=${PIPESTATUS[0]}
  set -e
  local p f s sys
  echo "$name:" >>"$failures"
  read -r p f s sys < <(junit_counts "$junit" "$failures")
  count "$name" "$p" "$f" "$s"
  if [ "${CI:-}" = true ] && [ "$sys" -gt 0 ]; then
    echo "$name: $sys system test(s) skipped; CI must run them all (root and namespaces)"
    rc=1
  fi
  [ "$rc" -eq 0 ] && [ "$f" -eq 0 ]
}

status=0
# The firmware's libraries build as the build type says; the test programs'
# own sources at -O1 with line tables only, which halves every build and
# keeps the sanitizers' reports pointing at lines.
test_flags=("-DDEVICEFW_TEST_CXX_FLAGS=-O1 -g1")
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEVICEFW_SANITIZE=ON "${test_flags[@]}" >/dev/null
ninja -C build/asan -j"$jobs"
run_ctest "host asan+ubsan" build/asan || status=1

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEVICEFW_TSAN=ON "${test_flags[@]}" >/dev/null
# The parts where threads meet: platform, simulator, SCPI engine, links, SPI
# layer, device object, measurement engine and the kernel stand-in.
tsan_folders=()
for f in platform sim scpi links hardware device measurement kernel; do
  compgen -G "tests/$f/*.cpp" >/dev/null && tsan_folders+=("$f")
done
ninja -C build/tsan -j"$jobs" "${tsan_folders[@]/#/test_}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_ctest "host tsan" build/tsan -R "^($(IFS='|'; echo "${tsan_folders[*]}"))\\." || status=1

# The armv5te build links FFTW, libtirpc and libcrypto from the armel sysroot
# (install-deps.sh); the program must build for the target, and every
# folder's unit tests run there under qemu-arm, VXI-11 and the TQPN3000
# software measurement among them.
cmake -S . -B build/arm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armv5te.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${test_flags[@]}" >/dev/null
arm_folders=(platform sim frame scpi hardware device measurement links kernel)
ninja -C build/arm -j"$jobs" devicefw "${arm_folders[@]/#/test_}"
run_ctest "armv5te under qemu-arm" build/arm -R "^($(IFS='|'; echo "${arm_folders[*]}"))\\." || status=1
# Which of the target's own parts ran there.
summary+=("  armv5te: $(python3 - build/arm/ctest-junit.xml <<'PY'
import sys, xml.etree.ElementTree as ET
try:
    cases = list(ET.parse(sys.argv[1]).getroot().iter("testcase"))
except (OSError, ET.ParseError):
    cases = []
parts = []
for label, prefixes in (("VXI-11", ("links.Vxi11",)),
                        ("TQPN3000 measurement", ("measurement.Tqpn3000",))):
    mine = [c for c in cases if c.get("name", "").startswith(prefixes)]
    passed = sum(c.get("status") == "run" for c in mine)
    parts.append("%s %d of %d passed" % (label, passed, len(mine)))
print(", ".join(parts))
PY
)")

# Fuzz targets: a short fixed number of runs each from its seed corpus (the
# corpus in the tree is only read; new inputs go to a scratch directory),
# as many at a time as there are cores.
# Optimised lightly and without full debug information to keep the build short.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_C_FLAGS=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" \
  -DDEVICEFW_FUZZ=ON -DDEVICEFW_TESTS=OFF >/dev/null
ninja -C build/fuzz -j"$jobs" fuzz_all
fuzz_runs=${DEVICEFW_FUZZ_RUNS:-10000}
fuzz_one() {  # program; log and exit status go to build/fuzz/scratch/<target>.{log,rc}
  local program=$1 target=${1##*/fuzz_}
  local scratch="build/fuzz/scratch/$target"
  rm -rf "$scratch" "$scratch.rc"; mkdir -p "$scratch"
  local rc=0 dict=()
  # A target's dictionary, when it has one: tests/fuzz/<target>.dict.
  [ -f "tests/fuzz/$target.dict" ] && dict=(-dict="$top/tests/fuzz/$target.dict")
  (cd "$scratch" && "$top/$program" -runs="$fuzz_runs" -max_total_time=90 -timeout=10 -rss_limit_mb=2048 \
     -max_len=4096 -print_final_stats=1 "${dict[@]}" . "$top/tests/fuzz/corpus/$target") >"$scratch.log" 2>&1 || rc=$?
  echo "$rc" >"$scratch.rc"
}
fuzz_programs=(build/fuzz/tests/fuzz/fuzz_*)
for program in "${fuzz_programs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$program" &
done
wait
fuzz_passed=0; fuzz_failed=0
for program in "${fuzz_programs[@]}"; do
  target=${program##*/fuzz_}
  if [ "$(cat "build/fuzz/scratch/$target.rc" 2>/dev/null)" = 0 ]; then
    echo "fuzz $target: $(grep -E '^Done' "build/fuzz/scratch/$target.log" | tail -1)"
    fuzz_passed=$((fuzz_passed + 1))
  else
    echo "fuzz $target FAILED (input kept in build/fuzz/scratch/$target/crash-*):"
    tail -60 "build/fuzz/scratch/$target.log"
    fuzz_failed=$((fuzz_failed + 1)); status=1
  fi
done
count "fuzz (${fuzz_runs} runs each)" "$fuzz_passed" "$fuzz_failed" 0

after=$(host_state)
if [ "$before" != "$after" ]; then
  echo "The tests changed the host outside their data roots:"
  diff <(echo "$before") <(echo "$after") || true
  status=1
fi

echo
if [ "$all_failed" -gt 0 ]; then
  echo "Failed tests:"
  grep -B1 '^  ' "$failures" | grep -v '^--$' || true
  echo
fi
rm -f "$failures"
printf '%s\n' "${summary[@]}"
echo "all: $all_passed passed, $all_failed failed, $all_skipped skipped"
exit $status
