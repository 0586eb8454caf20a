#!/usr/bin/env python3
"""Guest instructions the armv5te build spends per two-channel frame of the
decimation cascade and per FFT segment of the cross spectrum, counted under
qemu-arm (instruction counts are stable where times under emulation are not).

qemu-arm logs each translated block's instructions once (-d in_asm) and each
execution of a block (-d exec, with chaining off so that none is skipped);
the sum over executions is the instruction count. The workload runs at two
sizes and the difference over the size difference is the cost per unit,
start-up and plans excluded.

  bench/insn/count_insns.py BUILD_DIR [cascade|segment]
BUILD_DIR is the armv5te build with DEVICEFW_BENCH=ON (target insn_workload);
the armel sysroot is DEVICEFW_ARMEL_SYSROOT or install-deps.sh's default.
"""
import os
import re
import subprocess
import sys
import tempfile

build = sys.argv[1]
which = sys.argv[2:] or ["cascade", "segment"]
sysroot = os.environ.get(
    "DEVICEFW_ARMEL_SYSROOT", "/var/cache/devicefw-armel/sysroot")
program = os.path.join(build, "bench", "insn_workload")
libs = ":".join(os.path.join(sysroot, d) for d in ("usr/lib/arm-linux-gnueabi", "lib/arm-linux-gnueabi"))

block_re = re.compile(r"^0x([0-9a-f]+):\s")
trace_re = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")


def count(what, n):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "qemu.log")
        subprocess.run(["qemu-arm", "-L", "/usr/arm-linux-gnueabi", "-E", "LD_LIBRARY_PATH=" + libs,
                        "-d", "in_asm,exec,nochain", "-D", log, program, what, str(n)],
                       check=True, stdout=subprocess.DEVNULL)
        sizes = {}
        total = 0
        start = None
        with open(log, errors="replace") as f:
            for line in f:
                if line.startswith("IN:"):
                    start, size = None, 0
                    continue
                m = block_re.match(line)
                if m:
                    if start is None:
                        start = int(m.group(1), 16)
                        size = 0
                    size += 1
                    sizes[start] = size
                    continue
                m = trace_re.match(line)
                if m:
                    start = None
                    total += sizes.get(int(m.group(1), 16), 0)
        return total


def per_unit(what, small, large):
    a, b = count(what, small), count(what, large)
    return (b - a) / (large - small)


if "cascade" in which:
    # The cascade's five stages repeat every 8^5 = 32768 frames.
    print("decimation cascade: %.1f instructions per two-channel frame" % per_unit("cascade", 32768, 98304))
if "segment" in which:
    print("FFT segment (256 points, two channels): %.0f instructions per segment" % per_unit("segment", 10, 40))
