#!/usr/bin/env bash
# Node.js and the npm packages of the real-browser test. Quick when they are present:
# `npm ci` runs only when node_modules is missing or the lock file changed since.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "browser-npm: installing nodejs and npm"
    if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get -o DPkg::Lock::Timeout=300 update -q
    $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends nodejs npm
fi

dir=tests/e2e/browser
stamp=$dir/node_modules/.lock-installed
if [[ -f $stamp ]] && cmp -s "$dir/package-lock.json" "$stamp"; then
    exit 0
fi
echo "browser-npm: npm ci in $dir"
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
cp "$dir/package-lock.json" "$stamp"
