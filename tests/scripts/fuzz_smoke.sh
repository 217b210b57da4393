#!/bin/bash
# Builds the MFi block fuzz target with clang's libFuzzer and AddressSanitizer
# and runs it for a short budget. Usage: fuzz_smoke.sh BUILD_DIR SOURCE_DIR
# Env FUZZ_RUNS (default 20000) sets the number of inputs.
set -euo pipefail
build=$1
src=$2
cxx=${FUZZ_CXX:-clang++-14}
if ! command -v "$cxx" >/dev/null; then
    echo "SKIP: $cxx is not installed; the MFi block fuzz target was not run"
    exit 0
fi
out=$build/fuzz
mkdir -p "$out/corpus"
"$cxx" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$src/include" -I"$src/src" "$src/tests/fuzz/fuzz_mfi_block.cpp" -o "$out/fuzz_mfi_block"

# Seeds: an empty block and one shaped like a real one.
python3 - "$out/corpus" <<'PY' || true
import os, sys
d = sys.argv[1]
open(os.path.join(d, "empty"), "wb").write(bytes(4096))
b = bytearray(4096)
b[0:6] = bytes([0x99, 0x01, 0x00, 0x30, 0x60, 0x40])
b[32:34] = bytes([0x99, 0x02])
b[64:80] = bytes([0x00, 0x10, 0x00, 0x00]) + b"USB 2.0 Cam\0"
b[80:108] = bytes([0x00, 0x1C, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x01]) + b"proto\0" + bytes([0, 5, 0, 2, 1, 0, 4, 0, 3])
open(os.path.join(d, "shaped"), "wb").write(bytes(b))
PY
"$out/fuzz_mfi_block" -runs="${FUZZ_RUNS:-20000}" -max_len=4096 -seed=1 "$out/corpus" 2>&1 | tail -5
