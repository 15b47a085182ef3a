#!/usr/bin/env bash
# Every source and header the CMake build compiles into libplinth.so is listed in Android.bp,
# and Android.bp lists nothing the CMake build does not use.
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
echo "Android.bp lists the $(printf '%s\n' "$used" | wc -l) files of the CMake build"
