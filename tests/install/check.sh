#!/usr/bin/env bash
# Installs a build into scratch prefixes and builds and runs consumers against it: the two
# consumers through pkg-config and through find_package, and the README's own install commands,
# taken from the README as they are written there.
#   check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
readme=$here/../../README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(dirname "$(find "$work/prefix" -name plinth.pc)")
libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir plinth)

echo "== pkg-config"
flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs plinth)
cc -std=c11 -Wall -Wextra -Werror -pedantic "$here/consumer.c" $flags -Wl,-rpath,"$libdir" -o "$work/c-pc"
c++ -std=c++17 -Wall -Wextra -Werror "$here/consumer.cpp" $flags -Wl,-rpath,"$libdir" -o "$work/cpp-pc"
"$work/c-pc"
"$work/cpp-pc"

echo "== find_package"
cmake -S "$here" -B "$work/consumers" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/consumers" >/dev/null
"$work/consumers/consumer-c"
"$work/consumers/consumer-cpp"

# The README's commands, one indented line each in its install section.
readme_line() {
    local line
    line=$(grep -m1 -E "$1" "$readme" | sed 's/^ *//') || true
    if [ -z "$line" ]; then
        echo "FAIL: the README no longer shows a line matching: $1" >&2
        exit 1
    fi
    printf '%s\n' "$line"
}
cc_plain=$(readme_line '^  cc app\.c \$\(pkg-config --cflags --libs plinth\) -o app$')
cc_rpath=$(readme_line '^  cc app\.c .*-Wl,-rpath,.* -o app$')
pc_export=$(readme_line '^  export PKG_CONFIG_PATH=\$HOME/opt/plinth/')
refresh=$(readme_line '^  sudo ldconfig$')
cp "$here/consumer.c" "$work/app.c"

echo "== README: a prefix the loader does not search"
(
    export HOME=$work/home
    cmake --install "$build" --prefix "$HOME/opt/plinth" >/dev/null
    eval "$pc_export"
    cd "$work"
    echo "+ $cc_plain"
    eval "$cc_plain"
    rc=0
    ./app 2>"$work/err" || rc=$?
    if [ $rc -ne 127 ] || ! grep -q 'libplinth.so.0: cannot open shared object file' "$work/err"; then
        echo "FAIL: without a run path the program was expected not to start; status $rc:" >&2
        cat "$work/err" >&2
        exit 1
    fi
    echo "without a run path: status 127, as the README says"
    LD_LIBRARY_PATH=$(pkg-config --variable=libdir plinth) ./app
    echo "with LD_LIBRARY_PATH: runs"
    echo "+ $cc_rpath"
    eval "$cc_rpath"
    ./app
    echo "with the run path: runs"
)

echo "== README: /usr/local and ldconfig"
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIPPED: needs root and a private mount namespace, to install into /usr/local and refresh"
    echo "the loader's cache without touching the system's"
    exit 77
fi
# In a namespace of our own: a fresh /usr/local, and a copy of /etc for ldconfig to rewrite.
cp -a /etc "$work/etc"
unshare -m bash -euo pipefail -c '
    mount --make-rprivate /
    mount -t tmpfs none /usr/local
    mount --bind "$1/etc" /etc
    cmake --install "$2" --prefix /usr/local >/dev/null
    cd "$1"
    echo "+ $3"
    eval "${3#sudo }"
    echo "+ $4"
    eval "$4"
    ./app
    echo "installed in /usr/local after ldconfig: runs"
' refresh "$work" "$build" "$refresh" "$cc_plain"
