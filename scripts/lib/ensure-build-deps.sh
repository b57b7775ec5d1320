# Sourced by the build scripts: installs cmake, g++, make, pkg-config and
# GoogleTest from Debian's packages when any of them is missing.
ensure_build_deps() {
    missing=""
    command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
    command -v g++ >/dev/null 2>&1 || missing="$missing g++"
    command -v make >/dev/null 2>&1 || missing="$missing make"
    command -v pkg-config >/dev/null 2>&1 || missing="$missing pkg-config"
    [ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
    if [ -n "$missing" ]; then
        echo "installing:$missing"
        SUDO=""
        [ "$(id -u)" -eq 0 ] || SUDO="sudo"
        $SUDO apt-get update -q
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
    fi
}
