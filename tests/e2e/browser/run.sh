#!/usr/bin/env bash
# Runs the browser test in a network namespace of its own: the helper's ports are fixed,
# so the helper under test must never meet another one (a developer's, another test's).
# Chromium, the page server and the helper all live inside with only loopback up.
# Extra arguments go to `node --test`.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")"

if [[ "${TALLWYN_BROWSER_NETNS:-}" == 1 ]]; then
    ip link set lo up
    exec node --test --test-reporter=spec "$@" browser.test.mjs
fi

# As root a plain network namespace; otherwise a user namespace maps us to root in it.
ns=(unshare --net)
[[ $(id -u) -eq 0 ]] || ns=(unshare --user --map-root-user --net)
TALLWYN_BROWSER_NETNS=1 exec "${ns[@]}" -- "$self" "$@"
