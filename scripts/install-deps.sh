#!/usr/bin/env bash
# Installs what the builds and tests need from Debian's packages; quiet, and a
# no-op when everything is there. Usage: install-deps.sh [native|all]
set -euo pipefail
scope=${1:-all}
packages=(cmake ninja-build g++ python3 libcurl4-openssl-dev pkg-config zlib1g-dev libsqlite3-dev
          libssl-dev llvm-14-dev libpq-dev libsodium-dev libmspack-dev)
if [ "$scope" = all ]; then
  packages+=(clang lld libclang-rt-14-dev libgtest-dev googletest zlib1g-dev unzip openssl nginx lldb rapidjson-dev time gcab
             g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 chromium postgresql)
fi
if [ "$scope" = windows ]; then
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 clang lld)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
