#!/usr/bin/env bash
# Builds the Release tree's programs and the Debian package with CPack, then checks the package
# with lintian. The package lands in build/release/packages/.
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh package
bash scripts/build.sh release --target velmoraAIagent velmoraAIagent-cli velmora-suites \
    velmora-check
out="build/release/packages"
rm -rf "$out"
cpack -G DEB -B "$out" --config build/release/CPackConfig.cmake
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/*.deb)
echo "== $deb ($(du -h "$deb" | cut -f1))"
dpkg-deb -c "$deb"
echo "== lintian"
# Errors fail the script; warnings and notes are shown.
lintian --info --display-info --fail-on error "$deb"
