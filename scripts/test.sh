#!/bin/sh
# Builds what is missing (the static wxWidgets included) and runs the whole
# test suite. Usage: scripts/test.sh [ctest arguments...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/build-wx.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WERROR=ON -DORVA_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)" "$@")
bench/run.sh --smoke
