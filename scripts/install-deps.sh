#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the simulators need.
# Usage: scripts/install-deps.sh [bench] [fuzz] [package]
#   bench: also what the benchmarks compare against (nginx, curl)
#   package: also what scripts/package.sh checks the Debian package with (lintian)
#   fuzz:  also clang with its libFuzzer runtime
# Idempotent: does nothing when every package is already there.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config git
    libboost1.81-dev libboost-url1.81-dev
    libboost-regex1.81-dev libicu-dev
    libssl-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
    libpugixml-dev libarchive-dev libpng-dev zlib1g-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    python3 python3-aiohttp python3-pytest
    procps openssl clang-format systemd
    qt6-base-dev qtkeychain-qt6-dev libsecret-1-0
    xvfb xauth x11-utils xdotool imagemagick gnome-keyring dbus dbus-x11
)
for group in "$@"; do
    case "$group" in
        bench) PACKAGES+=(nginx curl) ;;
        fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
        package) PACKAGES+=(lintian dpkg-dev) ;;
        *) echo "unknown package group: $group" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
