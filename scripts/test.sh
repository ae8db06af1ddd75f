#!/usr/bin/env bash
# Builds Velmarch for this machine and for 32-bit and 64-bit Windows, and runs every test: the
# host build's, the same under AddressSanitizer and ThreadSanitizer, and the DLLs' under wine.
# On Debian 12 as root it installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows

jobs=$(nproc)
# The 64-bit build compares the scenario table's lanes last: here every lane must have run.
export VELMARCH_REQUIRE_ALL_LANES=1
for preset in host asan tsan mingw32 mingw64 package; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" --parallel "$jobs"
done
