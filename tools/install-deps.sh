#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
# Names that follow the release's default compilers (clang, its runtimes with
# libFuzzer and the sanitisers, clang-format): a package of one compiler
# version is gone from the next Debian release.
packages=(g++ clang cmake ninja-build pkg-config git liblz4-dev googletest libgtest-dev
          libgmock-dev libbenchmark-dev libmpfr-dev libqhull-dev libglm-dev libclang-rt-dev clang-format
          libpng-dev libfreetype-dev fonts-dejavu-core)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
