#!/usr/bin/env bash
# lwIP's sources from Debian's source package, unpacked outside the tree (they are never
# committed) into a folder that outlives fresh clones. Quick when they are present.
set -euo pipefail

version=2.1.3
dest=${TALLWYN_LWIP_DIR:-/opt/tallwyn/lwip-$version}
if [[ -f $dest/src/core/tcp.c && -f $dest/src/include/lwip/init.h ]]; then
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

# A deb-src entry for the suite the system already uses, in a file of its own so the
# system's own sources stay as they are.
srcfile=/etc/apt/sources.list.d/tallwyn-deb-src.sources
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    echo "lwip: enabling deb-src for $suite"
    $SUDO tee "$srcfile" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO apt-get -o DPkg::Lock::Timeout=300 update -q
fi

echo "lwip: apt-get source lwip into $dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -q --download-only lwip)
(cd "$work" && dpkg-source --no-check -x ./lwip_*.dsc unpacked >/dev/null)
$SUDO mkdir -p "$(dirname "$dest")"
$SUDO rm -rf "$dest.tmp"
$SUDO mv "$work/unpacked" "$dest.tmp"
$SUDO mv "$dest.tmp" "$dest"
