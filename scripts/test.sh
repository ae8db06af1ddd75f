#!/usr/bin/env bash
# Builds Velmarch and runs every test. On Debian 12 as root it installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake --preset host
cmake --build --preset host
ctest --preset host
