#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the development stand-ins need,
# touching apt only when something is missing.
set -euo pipefail

packages=(
    # build
    cmake ninja-build ccache g++ clang libclang-rt-14-dev pkg-config clang-format
    # libc++, for the syntax check of the sources against the C++ library Apple ships
    libc++-dev libc++abi-dev
    libssl-dev nlohmann-json3-dev libicu-dev libcurl4-openssl-dev libsecret-1-dev libproxy-dev
    # the system's proxy settings at run time: GNOME's, and PAC files
    libproxy1-plugin-gsettings libproxy1-plugin-webkit
    qt6-base-dev qt6-svg-dev qcoro-qt6-dev
    # the smart-card service's client library (the token watch)
    libpcsclite-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography
    # a fake login manager and NetworkManager on a private system bus
    python3-dbus python3-gi
    # a smart-card service of the test's own, with a virtual reader, in private namespaces
    pcscd vsmartcard-vpcd iproute2 util-linux
    # development stand-ins: GOST engine, local HTTPS service, private Secret Service, display
    openssl libengine-gost-openssl libcpp-httplib-dev gnome-keyring dbus dbus-bin
    libsecret-tools xvfb xauth
    # a real proxy in front of the development service
    tinyproxy
    # the X11 tray's selection; the late tray's check starts an Xfce panel
    libxcb1-dev xfce4-panel x11-utils
    # the development service's web page in a headless browser
    chromium chromium-driver
    # the Debian package and its checks
    dpkg-dev file lintian desktop-file-utils appstream
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -q
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
