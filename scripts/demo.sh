#!/usr/bin/env bash
# Builds Velmarch against its Windows stand-in and runs the demo. On Debian 12 as root it installs
# what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake --preset host >/dev/null
cmake --build --preset host --target run-demo
