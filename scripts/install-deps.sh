#!/usr/bin/env bash
# Installs the Debian packages devicefw needs, only those that are missing.
#   scripts/install-deps.sh build   compilers, libraries, GoogleTest; the clients the README's
#                                   examples use (socat, pyvisa-py, pyusb, lxi) and the sandbox's tools
#   scripts/install-deps.sh test    build + cross toolchain, qemu, rpcbind, VXI-11 and USB clients,
#                                   clang with libFuzzer (libclang-rt-14-dev) for the fuzz targets
set -euo pipefail

build_pkgs=(g++ cmake ninja-build python3 pkg-config libgtest-dev libgmock-dev googletest
            libbenchmark-dev libfftw3-dev libtirpc-dev rpcsvc-proto libssl-dev
            socat python3-pyvisa-py python3-usb lxi-tools rpcbind iproute2 util-linux)
test_pkgs=(g++-arm-linux-gnueabi qemu-user rpcbind python3-pyvisa-py python3-usb lxi-tools iproute2 util-linux
           clang libclang-rt-14-dev)

want=("${build_pkgs[@]}")
[ "${1:-build}" = test ] && want+=("${test_pkgs[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
