# Sourced by the scripts: makes sure the Debian packages the build needs are installed.
# Installs the missing ones with apt-get when it can (as root, or through sudo).

plinth_packages=(
    cmake g++ make pkg-config
    android-liblog-dev
    libgtest-dev libfuse3-dev fuse3 libevdev-dev clang
    libuv1-dev libboost-dev libglib2.0-dev libevent-dev android-libutils-dev
)

# plinth_install_deps [PACKAGE...]: the build's packages and those named.
# plinth_install_deps --only PACKAGE...: those named alone.
plinth_install_deps() {
    local missing=() p wanted=("${plinth_packages[@]}")
    if [ "${1:-}" = --only ]; then
        shift
        wanted=()
    fi
    for p in "${wanted[@]}" "$@"; do
        grep -q 'install ok installed' <<<"$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null; then
            sudo=sudo
        else
            echo "missing Debian packages: ${missing[*]} (install them as root)" >&2
            return 1
        fi
    fi
    echo "installing Debian packages: ${missing[*]}"
    # apt's own chatter (debconf's notes among it) is shown only when something fails.
    local log rc=0
    log=$(mktemp)
    { $sudo apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            "${missing[@]}"; } >"$log" 2>&1 || rc=$?
    [ $rc -eq 0 ] || { cat "$log" >&2; echo "apt-get failed ($rc)" >&2; }
    rm -f "$log"
    return $rc
}
