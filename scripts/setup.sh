#!/usr/bin/env bash
# Installs everything the builds and tests need from Debian's repositories.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

PACKAGES=(
    cmake ninja-build g++ pkg-config git python3
    python3-pytest python3-setuptools python3-pip
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libcli11-dev nlohmann-json3-dev libudev-dev libusb-1.0-0-dev
    mingw-w64 g++-mingw-w64-x86-64
    wine wine64
    dpkg-dev
    libcpp-httplib-dev chromium
    clang-14 libclang-rt-14-dev
    libsqlite3-dev sqlite3 libpq-dev postgresql
    llvm-14 lld-14
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all packages present"
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
