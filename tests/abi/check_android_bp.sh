#!/usr/bin/env bash
# Every source and header the CMake build compiles into libplinth.so is listed in Android.bp,
# and Android.bp lists nothing the CMake build does not use; and every source and header of the
# library's own tree (src/, and include/plinth.h) is in both, so that a file both forgot is
# found too.
#   check_android_bp.sh ANDROID_BP SOURCES_TXT
set -euo pipefail
bp=$1
used=$(grep -v '^$' "$2" | sort -u)
listed=$(grep -oE '"(include|src)/[^"]+\.(h|cpp)"' "$bp" | tr -d '"' | sort -u)
if [ "$used" != "$listed" ]; then
    echo "Android.bp and the CMake build disagree (< CMake only, > Android.bp only):"
    diff <(printf '%s\n' "$used") <(printf '%s\n' "$listed") || true
    exit 1
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
on_disk=$( (cd "$root" && find src -name '*.h' -o -name '*.cpp'; echo include/plinth.h) | sort -u)
if [ "$used" != "$on_disk" ]; then
    echo "the build descriptions and the tree disagree (< listed only, > in the tree only):"
    diff <(printf '%s\n' "$used") <(printf '%s\n' "$on_disk") || true
    exit 1
fi
echo "Android.bp lists the $(printf '%s\n' "$used" | wc -l) files of the CMake build"
