#!/usr/bin/env bash
# Installs every Debian package that the build, the companion and the tests need.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git python3
    libgtest-dev libgmock-dev libbenchmark-dev
    libboost1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev
    libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libnotify-dev
    libsecret-1-dev libkeybinder-3.0-dev libx11-dev libxcomposite-dev libcairo2-dev libbrotli-dev libarchive-dev
    clang libclang-rt-14-dev clang-19 libclang-rt-19-dev llvm-14 lld
    xvfb xauth dbus dbus-x11 gnome-keyring socat iproute2 xdotool openbox stunnel4
    fonts-noto-cjk librsvg2-common
    procps coreutils findutils util-linux ca-certificates openssl
    minisign librsvg2-bin desktop-file-utils appstream lintian dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
