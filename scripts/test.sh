#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: those of the Linux
# build, then those of the Windows build under Wine.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$PELORIN_ROOT/scripts/windows.sh"

pelorin_install_packages "${PELORIN_PACKAGES[@]}"
# On: a build/ that try.sh made has the tests off.
pelorin_build -DBUILD_TESTING=ON
ctest --test-dir "$PELORIN_BUILD" --output-on-failure --parallel "${PELORIN_JOBS:-$(nproc)}"

pelorin_build_windows
ctest --test-dir "$PELORIN_WIN_BUILD" --output-on-failure --parallel "${PELORIN_JOBS:-$(nproc)}"
