#!/usr/bin/env bash
# Installs what the build and the tests need. Safe to run again: when everything is
# present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=()
for list in scripts/deps/*.list; do
    while read -r pkg _; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        packages+=("$pkg")
    done <"$list"
done

missing=()
for pkg in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if ((${#missing[@]})); then
    echo "install-deps: installing ${missing[*]}"
    if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get -o DPkg::Lock::Timeout=300 update -q
    $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${missing[@]}"
fi

# Extra steps (npm packages for the browser test, sources built from Debian packages)
# live beside this script, one file per need.
for step in scripts/deps/*.sh; do
    [[ -e "$step" ]] || continue
    bash "$step"
done
