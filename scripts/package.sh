#!/usr/bin/env bash
# Builds the package for Windows users: build/package/velmarch-<version>.zip, one folder holding
# win32/Velmarch.dll, win64/Velmarch.dll, include/, velmarch.jar, its sources and the README.
# On Debian 12 as root it installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows

cmake --preset package >/dev/null
cmake --build --preset package --target package
ls build/package/velmarch-*.zip
