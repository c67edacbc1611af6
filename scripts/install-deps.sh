#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Installs, on a fresh Debian machine, what building and testing need, or with
# arguments just those Debian packages (NAME or NAME:ARCH; a foreign
# architecture is added first). Quick when everything is already there; needs
# root otherwise. Another apt holding the package locks is waited for
# (scripts/apt-wait.sh).
#   install-deps.sh [PACKAGE...]
set -euo pipefail

if [ $# -gt 0 ]; then
  packages=("$@")
else
  packages=(cmake ninja-build g++ libgtest-dev libgmock-dev clang clang-tidy
            util-linux strace g++-arm-linux-gnueabihf qemu-user-static mandoc groff-base man-db
            swugenerator openssl cpio curl chromium lua5.3)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} = 0 ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages ${missing[*]}; run as root to install them" >&2
  exit 1
fi
# shellcheck source=apt-wait.sh
. "$(dirname "${BASH_SOURCE[0]}")/apt-wait.sh"
for p in "${missing[@]}"; do
  arch=${p#*:}
  [ "$arch" != "$p" ] || continue
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
echo "install-deps: installing ${missing[*]}" >&2
apt_get update -qq
apt_get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}" >/dev/null
