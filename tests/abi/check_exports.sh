#!/usr/bin/env bash
# The library's own dynamic symbols must be exactly the functions the public header declares
# with PLINTH_EXPORT, unmangled: the header is the one list of them.
#   check_exports.sh LIBRARY
set -euo pipefail
header=$(dirname "$0")/../../include/plinth.h
want=$(sed -n 's/^PLINTH_EXPORT .*[ *]\([a-z_][a-z0-9_]*\)(.*/\1/p' "$header" | LC_ALL=C sort)
if [ -z "$want" ]; then
    echo "no PLINTH_EXPORT declaration found in $header"
    exit 1
fi
# Defined symbols only: what the library takes from libc, liblog or a sanitizer is undefined.
got=$(nm -D --defined-only "$1" | awk '{print $NF " " $(NF-1)}' | LC_ALL=C sort)
names=$(printf '%s\n' "$got" | awk '{print $1}')
if [ "$names" != "$want" ]; then
    echo "exported symbols differ from the API:"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$names") || true
    exit 1
fi
if printf '%s\n' "$got" | awk '$2 != "T" {bad=1} END {exit !bad}'; then
    echo "every export must be a function (T):"
    printf '%s\n' "$got"
    exit 1
fi
echo "exports: the $(wc -l <<<"$want") functions of the header, unmangled"
