#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
    build-essential cmake ninja-build pkg-config git ca-certificates iproute2 util-linux \
    qtbase5-dev qtbase5-dev-tools libqt5network5 libqt5widgets5 libqt5gui5 libqt5svg5-dev libqt5x11extras5-dev libxcb1-dev \
    libssl-dev openssl libcurl4-openssl-dev zlib1g-dev libsimpleini-dev \
    libarchive-dev libcpp-httplib-dev googletest libgtest-dev libgmock-dev libbenchmark-dev \
    7zip xvfb xauth fonts-wqy-microhei fonts-dejavu-core python3 desktop-file-utils \
    clang libclang-rt-14-dev
