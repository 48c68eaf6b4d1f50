#!/usr/bin/env bash
# Installs the build tools the quick-start scripts need (CMake, make, g++ and
# GoogleTest) when they are missing, so that scripts/demo.sh and
# scripts/test.sh work first time on a fresh Debian machine. Debian's
# packages are looked up with dpkg-query; on a system without it nothing is
# installed and the build finds the tools itself. Needs root, or sudo.
# Further package names given as arguments are installed the same way
# (scripts/test.sh asks for OpenMW's file reader, CI for its own tools).
set -euo pipefail

missing=()
if command -v dpkg-query >/dev/null 2>&1; then
    for pkg in cmake make g++ libgtest-dev "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
fi
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "Missing packages (${missing[*]}): run this as root, or install sudo" >&2
            exit 1
        fi
        sudo="sudo"
    fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
