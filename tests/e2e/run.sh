#!/usr/bin/env bash
# The library against the kernel's own USB and UVC drivers: boots a Debian
# kernel under QEMU (TCG, no network) with an initramfs holding the USB/IP host
# controller, uvcvideo and the test program, which attaches a camera served by
# the firmware model and runs its checks (docs/e2e.md).
#
#   tests/e2e/run.sh [build dir] [-- guest arguments]
#
# Exit 0 when every check passed or when the run is skipped because its
# prerequisites cannot be had (said on the output; KIRO_REQUIRE_E2E=1 makes
# that a failure); 1 when a check failed or the guest did not finish.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build=$(cd "$1" && pwd); shift; fi
[ "${1:-}" = "--" ] && shift
guest_args=$(IFS=,; echo "$*")
cache=${KIRO_E2E_CACHE:-$root/.e2e-cache}
timeout_s=${KIRO_E2E_TIMEOUT:-240}
t0=$(date +%s)

skip() {
    echo "e2e: SKIPPED: $*"
    if [ "${KIRO_REQUIRE_E2E:-0}" = 1 ]; then exit 1; fi
    exit 0
}

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; elif command -v sudo > /dev/null && sudo -n true 2> /dev/null; then sudo "$@"
    else return 1; fi
}

[ "$(uname -m)" = x86_64 ] || skip "needs an x86_64 host (this is $(uname -m))"
guest=$build/tests/e2e/kiro_e2e_guest
[ -x "$guest" ] || skip "$guest is not built"

need=()
command -v qemu-system-x86_64 > /dev/null || need+=(qemu-system-x86)
# busybox-static replaces the dynamic busybox; ldd refuses a static binary.
{ [ -x /bin/busybox ] && ! ldd /bin/busybox > /dev/null 2>&1; } || need+=(busybox-static)
command -v cpio > /dev/null || need+=(cpio)
command -v depmod > /dev/null || need+=(kmod)
command -v xz > /dev/null || need+=(xz-utils)
if [ ${#need[@]} -gt 0 ]; then
    echo "e2e: installing ${need[*]}"
    install() {
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" \
            >> "$build/e2e-apt.log" 2>&1
    }
    : > "$build/e2e-apt.log"
    # Package lists of a fresh machine may be missing or stale.
    install || { as_root apt-get update -q >> "$build/e2e-apt.log" 2>&1 && install; } ||
        skip "could not install ${need[*]} with apt-get (see $build/e2e-apt.log)"
fi

# The kernel: the newest 6.12 image package, fetched once into the cache.
mkdir -p "$cache"
deb=$(ls "$cache"/linux-image-6.12.*-amd64-unsigned_*.deb 2> /dev/null | sort -V | tail -1 || true)
if [ -z "$deb" ]; then
    pkg=$(apt-cache search --names-only '^linux-image-6\.12\.[0-9.]+\+deb[0-9]+-amd64-unsigned$' 2> /dev/null |
        awk '{print $1}' | sort -V | tail -1)
    if [ -z "$pkg" ]; then
        as_root apt-get update -q > "$cache/update.log" 2>&1 || true
        pkg=$(apt-cache search --names-only '^linux-image-6\.12\.[0-9.]+\+deb[0-9]+-amd64-unsigned$' 2> /dev/null |
            awk '{print $1}' | sort -V | tail -1)
    fi
    [ -n "$pkg" ] || skip "no linux-image-6.12.*-amd64-unsigned package known to apt"
    echo "e2e: downloading $pkg"
    (cd "$cache" && apt-get download -q "$pkg" > "$cache/download.log" 2>&1) ||
        skip "apt-get download $pkg failed (see $cache/download.log)"
    deb=$(ls "$cache"/linux-image-6.12.*-amd64-unsigned_*.deb | sort -V | tail -1)
fi
kdir=$cache/$(basename "$deb" .deb)
if [ ! -f "$kdir/.done" ]; then
    rm -rf "$kdir"
    dpkg-deb -x "$deb" "$kdir"
    kver=$(ls "$kdir/lib/modules")
    depmod -b "$kdir" "$kver"
    touch "$kdir/.done"
fi
kver=$(ls "$kdir/lib/modules")
vmlinuz=$kdir/boot/vmlinuz-$kver

# The udev daemon of Debian's udev package (udevadm, which systemd-udevd
# links to), fetched once into the cache like the kernel: the hot-plug checks
# listen to it. Without it they are left out, and the guest says so.
udeb=$(ls "$cache"/udev_*.deb 2> /dev/null | sort -V | tail -1 || true)
if [ -z "$udeb" ]; then
    (cd "$cache" && apt-get download -q udev > "$cache/udev-download.log" 2>&1) || true
    udeb=$(ls "$cache"/udev_*.deb 2> /dev/null | sort -V | tail -1 || true)
fi
udir=
if [ -n "$udeb" ]; then
    udir=$cache/$(basename "$udeb" .deb)
    if [ ! -f "$udir/.done" ]; then
        rm -rf "$udir"
        dpkg-deb -x "$udeb" "$udir" && touch "$udir/.done"
    fi
    [ -x "$udir/bin/udevadm" ] || udir=
fi
[ -n "$udir" ] || echo "e2e: no udev package (see $cache/udev-download.log): hot-plug checks left out"

# The initramfs: static busybox, the modules in load order, the test program
# with the shared libraries it names.
work=$build/e2e
rm -rf "$work"
mkdir -p "$work/root"/{bin,dev,proc,sys,tmp,modules,e2e}
cp /bin/busybox "$work/root/bin/busybox"
cp "$root/tests/e2e/init" "$work/root/init"
: > "$work/root/modules.order"
for m in $(for mod in vhci-hcd uvcvideo; do modprobe -d "$kdir" -S "$kver" --show-depends "$mod"; done | awk '$1 == "insmod" {print $2}'); do
    name=$(basename "$m" .xz)
    grep -qx "$name" "$work/root/modules.order" && continue
    xz -dc "$m" > "$work/root/modules/$name"
    echo "$name" >> "$work/root/modules.order"
done
cp "$guest" "$work/root/e2e/"
# kirotool, as a user runs it against the camera.
cp "$build/tools/kirotool/kirotool" "$work/root/e2e/"
# A real camera's descriptors with two camera functions, replayed by the emulated camera.
cp "$root/tests/data/uvc/real/customer_dual.bin" "$work/root/e2e/"
bins="$guest $build/tools/kirotool/kirotool"
if [ -n "$udir" ]; then
    # The daemon and the default rules; no rule loads modules (/init does).
    cp "$udir/bin/udevadm" "$work/root/bin/udevadm"
    mkdir -p "$work/root/lib/systemd" "$work/root/lib/udev/rules.d" "$work/root/etc/udev"
    ln -s /bin/udevadm "$work/root/lib/systemd/systemd-udevd"
    cp "$udir/lib/udev/rules.d/50-udev-default.rules" "$work/root/lib/udev/rules.d/"
    bins="$bins $udir/bin/udevadm"
fi
for lib in $(for b in $bins; do LD_LIBRARY_PATH=$build/src ldd "$b"; done | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | sort -u); do
    case "$lib" in
        */libKiroSDK.so*) cp -L "$lib" "$work/root/e2e/";;
        *) mkdir -p "$work/root$(dirname "$lib")"; cp -L "$lib" "$work/root$lib";;
    esac
done
(cd "$work/root" && find . | cpio -o -H newc --quiet) > "$work/initramfs.cpio"

echo "e2e: booting $kver ($(($(date +%s) - t0)) s so far)"
status=0
timeout "$timeout_s" qemu-system-x86_64 -accel tcg -cpu max -m 512 -smp 2 -nic none -nographic -no-reboot \
    -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 usbcore.autosuspend=-1 quiet e2e=$guest_args" \
    < /dev/null > "$work/console.log" 2>&1 || status=$?
tr -d '\r' < "$work/console.log" | grep -E "^(PASS|FAIL|e2e:|[0-9]+ passed)" || true
summary=$(tr -d '\r' < "$work/console.log" | grep -E "^[0-9]+ passed, [0-9]+ failed$" | tail -1 || true)
echo "e2e: $(($(date +%s) - t0)) s in all; console log in $work/console.log"
if [ "$status" = 124 ]; then echo "e2e: FAILED: the guest did not finish within $timeout_s s"; exit 1; fi
if [ -z "$summary" ]; then echo "e2e: FAILED: the guest gave no result (qemu status $status)"; exit 1; fi
case "$summary" in
    *" 0 failed") echo "e2e: passed"; exit 0;;
    *) echo "e2e: FAILED"; exit 1;;
esac
