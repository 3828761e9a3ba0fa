#!/usr/bin/env bash
# The size of the agent as it ships to a 32-bit ARMv7 board: cross-built (Release) with
# cmake/toolchain-armhf.cmake, stripped. The shared libraries it links (libstdc++, OpenSSL,
# libcurl, libarchive, yaml-cpp, rabbitmq-c, ...) are the board's own and apart; the binary holds
# our code and what header-only libraries (Asio, Beast, nlohmann/json) put into it.
#
#   bench/armhf_size.sh [BUILD_DIR (default build-bench-armhf)] [JSON_OUT]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench-armhf}
out=${2:-}
strip=arm-linux-gnueabihf-strip
size=arm-linux-gnueabihf-size

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=Release \
  -DKORVANE_TESTS=OFF > /dev/null
cmake --build "$build" --target korvane
$strip -o "$build/korvane.stripped" "$build/korvane"
file_bytes=$(stat -c %s "$build/korvane.stripped")
unstripped_bytes=$(stat -c %s "$build/korvane")
read -r text data bss _ < <($size "$build/korvane.stripped" | tail -n 1)
needed=$(arm-linux-gnueabihf-readelf -d "$build/korvane.stripped" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "armhf korvane stripped: $file_bytes bytes ($(awk -v b="$file_bytes" 'BEGIN { printf "%.2f", b / 1048576 }') MiB;" \
  "target < 1.5 MiB); text $text, data $data, bss $bss; unstripped $unstripped_bytes bytes"
echo "shared libraries: $needed"
if [ -n "$out" ]; then
  cat > "$out" <<JSON
{"stripped_bytes": $file_bytes, "unstripped_bytes": $unstripped_bytes, "text": $text, "data": $data, "bss": $bss,
 "needed": "$needed", "compiler": "$(arm-linux-gnueabihf-g++ --version | head -n 1)"}
JSON
fi
