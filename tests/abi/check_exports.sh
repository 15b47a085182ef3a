#!/usr/bin/env bash
# The library's own dynamic symbols must be exactly the eleven functions of the API, unmangled.
#   check_exports.sh LIBRARY
set -euo pipefail
want="cancel_work
cancel_work_sync
dev_phys_path_by_attr
input_dev_path_by_keycode
power_wake_lock
schedule_delayed_work
schedule_work
work_init
work_queue_init
work_queue_kill
zalloc"
# Defined symbols only: what the library takes from libc, liblog or a sanitizer is undefined.
got=$(nm -D --defined-only "$1" | awk '{print $NF " " $(NF-1)}' | sort)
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
echo "exports: the eleven functions, unmangled"
