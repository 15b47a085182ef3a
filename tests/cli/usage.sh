#!/usr/bin/env bash
# The command lines of plinth-bench and lights-demo: help on standard output with status 0, and
# anything they cannot do refused with status 2 and a one-line reason, before any work starts.
#
#   usage.sh bench [EMULATOR...] PATH-TO-plinth-bench
#   usage.sh demo [EMULATOR...] PATH-TO-lights-demo
set -uo pipefail
what=$1
shift
prog=("$@")
name=$(basename "${prog[-1]}")
failures=0

# expect STATUS FIRST-LINE-OF-STDERR-OR-STDOUT-PATTERN STREAM ARGS...
expect() {
    local want=$1 pattern=$2 stream=$3
    shift 3
    local out err rc
    out=$(mktemp) err=$(mktemp)
    timeout 20 "${prog[@]}" "$@" >"$out" 2>"$err"
    rc=$?
    local text
    if [ "$stream" = out ]; then text=$(cat "$out"); else text=$(cat "$err"); fi
    if [ $rc -ne "$want" ] || ! grep -q -- "$pattern" <<<"$text"; then
        echo "FAIL: $name $* -> status $rc (want $want); $stream:"
        sed 's/^/    /' <<<"$text"
        failures=$((failures + 1))
    fi
    if [ "$stream" = out ] && [ -s "$err" ]; then
        echo "FAIL: $name $* wrote to stderr:"; sed 's/^/    /' "$err"
        failures=$((failures + 1))
    fi
    rm -f "$out" "$err"
}

case $what in
bench)
    expect 0 '^usage: plinth-bench' out --help
    expect 0 'libplinth floor protocol libuv asio glib libevent looper' out --help
    expect 0 '  --placement ' out --help
    expect 0 'W8  power' out -h
    expect 2 "^plinth-bench: unknown peer: 'uv'" err --peers libplinth,uv
    expect 2 "^plinth-bench: unknown workload: 'W11'" err --workloads W1,W11
    expect 2 "^plinth-bench: unknown workload: 'w1'" err --workloads w1
    expect 2 "^plinth-bench: unknown peer: ''" err --peers ''
    expect 2 '^plinth-bench: --json needs a value' err --json
    expect 2 '^plinth-bench: --peers needs a value' err --peers
    expect 2 '^plinth-bench: unknown argument: --fast' err --fast
    expect 2 'libplinth floor protocol libuv' err --fast
    expect 2 "^plinth-bench: unknown placement: 'fixed'" err --placement fixed
    expect 2 '^plinth-bench: --placement needs a value' err --placement
    ;;
demo)
    expect 0 '^usage: lights-demo' out --help
    expect 2 '^lights-demo: takes no arguments' err --duration 5
    ;;
*)
    echo "usage: usage.sh bench|demo PROGRAM" >&2
    exit 2
    ;;
esac
[ $failures -eq 0 ] && echo "all command lines behaved"
exit $((failures > 0))
