#!/usr/bin/env bash
# Installs what building and testing Velmarch needs on Debian 12, as root. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  openjdk-17-jdk-headless
  libgtest-dev libgmock-dev
  junit5
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
