#!/usr/bin/env bash
# Installs the Debian packages devicefw needs, only those that are missing.
#   scripts/install-deps.sh build   compilers, libraries, GoogleTest; the clients the README's
#                                   examples use (socat, pyvisa-py, pyusb, lxi) and the sandbox's tools
#   scripts/install-deps.sh test    build + cross toolchain, qemu, rpcbind, VXI-11 and USB clients,
#                                   clang with libFuzzer (libclang-rt-14-dev) for the fuzz targets,
#                                   and the armel sysroot
#   scripts/install-deps.sh armel   only the armel sysroot
# The armel sysroot holds the target's FFTW, libtirpc and libcrypto and what
# they link, from the archive's armel packages: fetched with a private apt
# state for that architecture alone and unpacked with dpkg -x, so the host
# never gets a foreign architecture. It lives in DEVICEFW_ARMEL_DIR
# (/var/cache/devicefw-armel)/sysroot, where cmake/armv5te.cmake looks, and
# is fetched again only when the package list below changes.
set -euo pipefail

build_pkgs=(g++ cmake ninja-build python3 pkg-config libgtest-dev libgmock-dev googletest
            libbenchmark-dev libfftw3-dev libtirpc-dev rpcsvc-proto libssl-dev
            socat python3-pyvisa-py python3-usb lxi-tools rpcbind iproute2 util-linux)
test_pkgs=(g++-arm-linux-gnueabi qemu-user rpcbind python3-pyvisa-py python3-usb lxi-tools iproute2 util-linux
           clang libclang-rt-14-dev)
# The C and C++ runtime, libgomp and libatomic come with the cross toolchain.
armel_pkgs=(libfftw3-dev libfftw3-single3 libfftw3-double3 libtirpc-dev libtirpc3 libssl-dev libssl3
            libgssapi-krb5-2 libkrb5-3 libk5crypto3 libkrb5support0 libcom-err2 libkeyutils1)

mode=${1:-build}
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

want=()
[ "$mode" != armel ] && want+=("${build_pkgs[@]}")
[ "$mode" = test ] && want+=("${test_pkgs[@]}")
[ "$mode" = armel ] && want+=(binutils-arm-linux-gnueabi)

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ "$mode" = build ] && exit 0

dir=${DEVICEFW_ARMEL_DIR:-/var/cache/devicefw-armel}
sysroot=$dir/sysroot
stamp=$sysroot/.packages
[ -f "$stamp" ] && [ "$(head -1 "$stamp")" = "${armel_pkgs[*]}" ] && exit 0

if [ ! -w "$dir" ]; then
  $sudo mkdir -p "$dir"
  $sudo chown "$(id -u):$(id -g)" "$dir"
fi
exec 9>"$dir/lock"
flock 9
[ -f "$stamp" ] && [ "$(head -1 "$stamp")" = "${armel_pkgs[*]}" ] && exit 0

echo "fetching the armel sysroot into $sysroot"
mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/debs"
: >"$dir/status"
apt=(-q -o APT::Architecture=armel -o APT::Architectures::=armel
     -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o Dir::State::status="$dir/status")
# apt drops to its sandbox user only as root; that user may not write here.
[ "$(id -u)" -eq 0 ] && apt+=(-o APT::Sandbox::User=root)
apt-get "${apt[@]}" update >/dev/null
rm -f "$dir"/debs/*.deb
(cd "$dir/debs" && apt-get "${apt[@]}" download "${armel_pkgs[@]/%/:armel}" >/dev/null)

new=$dir/sysroot.new
rm -rf "$new"; mkdir -p "$new"
for deb in "$dir"/debs/*.deb; do dpkg -x "$deb" "$new"; done
# Absolute links (libtirpc.so -> /lib/...) would leave the sysroot.
find "$new" -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$new$target")" "$link"
done
# Every library the sysroot's libraries need is in it or in the cross C library.
status=0
for lib in "$new"/usr/lib/arm-linux-gnueabi/lib*.so.* "$new"/lib/arm-linux-gnueabi/lib*.so.*; do
  [ -L "$lib" ] && continue
  for need in $(arm-linux-gnueabi-readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -e "$new/usr/lib/arm-linux-gnueabi/$need" ] || [ -e "$new/lib/arm-linux-gnueabi/$need" ] ||
      [ -e "/usr/arm-linux-gnueabi/lib/$need" ] || { echo "armel sysroot: ${lib##*/} needs $need"; status=1; }
  done
done
[ $status -eq 0 ] || exit 1
{ echo "${armel_pkgs[*]}"; for deb in "$dir"/debs/*.deb; do echo "${deb##*/}"; done; } >"$new/.packages"
rm -rf "$sysroot"
mv "$new" "$sysroot"
