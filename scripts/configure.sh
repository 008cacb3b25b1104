#!/bin/sh
# Configures a build folder as the README's commands build: the static
# wxWidgets (which configuring builds when it is missing or its patches
# changed), warnings as errors, the tests.
# Usage: scripts/configure.sh FOLDER [CMAKE OPTIONS...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
shift

cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WERROR=ON \
    -DORVA_TESTS=ON "$@" >/dev/null
