#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds and runs the two consumers against it, once
# through pkg-config and once through find_package.
#   check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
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
