#!/bin/sh
# The first command for a newcomer, on Debian 12: installs the packages
# that are missing (this needs root), builds the stub and the packer in
# build/, packs the example product and runs the package in a new temporary
# folder, so the banner, the extraction and the result can be seen.
#
# Usage: scripts/quickstart.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Everything the test command needs too, so that it runs right after this.
scripts/install-packages.sh

echo "Building the stub and the packer in build/"
scripts/configure.sh build
cmake --build build -j"$(nproc)" --target orva-sfx orva-pack >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/orva-quickstart.XXXXXX")
package="$work/orva-example.run"
build/orva-pack -c examples/product/comment.txt examples/product/ORVA -o "$package"
echo "Packed examples/product/ORVA into $package"
echo "Running it in $work with -v:"
echo
(cd "$work" && ./orva-example.run -v)
echo "The example product was extracted into $work/ORVA:"
(cd "$work" && find ORVA | sort | while read -r item; do ls -ld "$item"; done)
echo
echo "Starting ORVA/bin/orva-hello, as the closing hint says:"
"$work/ORVA/bin/orva-hello"
