#!/usr/bin/env bash
# Ends every Wine program that runs with the prefix given as $1. Programs of a prefix
# (Wine's device services among them) do not always end with its server. Only Wine's own
# binaries are looked at: the scripts that set the prefix up carry it in their
# environment too.
prefix=$1
for p in /proc/[0-9]*; do
    [[ $(readlink "$p/exe" 2>/dev/null) == /usr/lib/wine/* ]] || continue
    if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
        kill "${p#/proc/}" 2>/dev/null || true
    fi
done
