#!/usr/bin/env bash
# Installs a build into scratch prefixes and builds and runs consumers against it: the two
# consumers through pkg-config and through find_package, the README's own install commands and
# the example's build line, taken from the README and the example as they are written there. On
# the way it checks that the version is one, that plinth.hpp stops older C++ with its own error,
# and that the install writes the files the README lists.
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

echo "== the version: plinth.h, pkg-config and the CMake package agree"
printf '#include <plinth.h>\n#include <stdio.h>\nint main(void) { printf("%%s %%d.%%d.%%d %%d\\n", PLINTH_VERSION_STRING, PLINTH_VERSION_MAJOR, PLINTH_VERSION_MINOR, PLINTH_VERSION_PATCH, PLINTH_VERSION); return 0; }\n' >"$work/version.c"
cc "$work/version.c" $flags -o "$work/version"
read -r header_string header_parts header_number <<<"$("$work/version")"
pc_version=$(PKG_CONFIG_PATH=$pc pkg-config --modversion plinth)
cmake_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$(find "$work/prefix" -name plinthConfigVersion.cmake)")
IFS=. read -r major minor patch <<<"$header_parts"
echo "plinth.h $header_string ($header_parts, $header_number), pkg-config $pc_version, CMake $cmake_version"
if [ "$header_string" != "$header_parts" ] || [ "$pc_version" != "$header_string" ] ||
    [ "$cmake_version" != "$header_string" ] ||
    [ "$header_number" != $((major * 10000 + minor * 100 + patch)) ]; then
    echo "FAIL: the versions disagree" >&2
    exit 1
fi

echo "== plinth.hpp stops older C++ with an error that names C++17"
printf '#include <plinth.hpp>\n' >"$work/hpp14.cpp"
if c++ -std=c++14 -fsyntax-only "$work/hpp14.cpp" $flags 2>"$work/cxx14.err"; then
    echo "FAIL: plinth.hpp compiled as C++14" >&2
    exit 1
fi
if ! grep -q 'error: #error "plinth.hpp needs C++17' "$work/cxx14.err" ||
    [ "$(grep -c 'error:' "$work/cxx14.err")" -ne 1 ]; then
    echo "FAIL: plinth.hpp as C++14 should give one #error naming C++17, not:" >&2
    cat "$work/cxx14.err" >&2
    exit 1
fi
echo "one error: $(grep -m1 -o '#error.*' "$work/cxx14.err")"

echo "== the install writes what the README lists"
listed=$(awk '/^lays out, below the prefix/ {on = 1; next} on && /^```$/ {n++; if (n == 2) exit; next}
    on && n == 1 {for (i = 1; i <= NF; i++) if ($i ~ /\//) print $i}' "$readme" | sort)
installed=$(cd "$work/prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' |
    sed -E 's|plinthTargets-[a-z]+\.cmake$|plinthTargets-<build|' | sort)
listed=$(printf '%s\n' "$listed" | sed 's|plinthTargets-<build$|plinthTargets-<build|')
if [ -z "$listed" ] || [ "$listed" != "$installed" ]; then
    echo "FAIL: the README's install list and the install differ (< README, > installed):" >&2
    diff <(printf '%s\n' "$listed") <(printf '%s\n' "$installed") >&2 || true
    exit 1
fi
echo "$(wc -l <<<"$installed") files, as listed"

echo "== find_package"
cmake -S "$here" -B "$work/consumers" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/consumers" >/dev/null
"$work/consumers/consumer-c"
"$work/consumers/consumer-cpp"

# The first line of FILE matching PATTERN, without its indent (or a C comment's " * ").
line_in() {
    local line
    line=$(grep -m1 -E "$2" "$1" | sed -E 's/^[ *]*//') || true
    if [ -z "$line" ]; then
        echo "FAIL: $1 no longer shows a line matching: $2" >&2
        exit 1
    fi
    printf '%s\n' "$line"
}
# The README's commands, one indented line each in its install section.
readme_line() { line_in "$readme" "$1"; }
cc_plain=$(readme_line '^  cc app\.c \$\(pkg-config --cflags --libs plinth\) -o app$')
cc_rpath=$(readme_line '^  cc app\.c .*-Wl,-rpath,.* -o app$')
pc_export=$(readme_line '^  export PKG_CONFIG_PATH=\$HOME/opt/plinth/')
refresh=$(readme_line '^  sudo ldconfig$')
cp "$here/consumer.c" "$work/app.c"
# The example's own build line, as its file and the README write it.
demo_line='^[ *]*cc lights_demo\.c '
demo_file_line=$(line_in "$here/../../examples/lights_demo.c" "$demo_line")
demo_readme_line=$(line_in "$readme" "$demo_line")
if [ "$demo_file_line" != "$demo_readme_line" ]; then
    echo "FAIL: the example's build line differs between its file and the README" >&2
    exit 1
fi
mkdir "$work/examples"
cp "$here/../../examples/lights_demo.c" "$work/examples/"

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
    cd "$work/examples"
    echo "+ $demo_file_line"
    eval "$demo_file_line"
    ./lights-demo >"$work/demo.out"
    grep -q 'worker joined, queue DEAD' "$work/demo.out"
    echo "the example, one file built by its own line (with its run path): runs"
)

echo "== README: the quick start in a prefix of one's own"
qs_install=$(readme_line '^cmake --install build/lib --prefix "\$HOME/\.local"$')
qs_demo=$(readme_line '^"\$HOME/\.local/bin/plinth" demo$')
qs_export=$(readme_line '^export PKG_CONFIG_PATH="\$HOME/\.local/lib/pkgconfig"')
(
    export HOME=$work/quick
    echo "+ $qs_install (build/lib: this build)"
    eval "${qs_install/build\/lib/$build}" >/dev/null
    if [ -x "$HOME/.local/bin/plinth" ]; then
        echo "+ $qs_demo --duration 300"
        eval "$qs_demo --duration 300" >"$work/quick.out" 2>&1
        grep -q 'worker joined, queue DEAD' "$work/quick.out"
        echo "the tool runs from the prefix, off PATH"
    fi
    unset PKG_CONFIG_PATH
    eval "$qs_export"
    echo "+ $qs_export: pkg-config finds plinth $(pkg-config --modversion plinth)"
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
    cd examples
    rm -f lights-demo
    echo "+ $5"
    eval "$5"
    ./lights-demo >demo.out
    grep -q "worker joined, queue DEAD" demo.out
    echo "the example, built by its own line: runs"
' refresh "$work" "$build" "$refresh" "$cc_plain" "$demo_file_line"
