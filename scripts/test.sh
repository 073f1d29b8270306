#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pelorin_install_packages
pelorin_build
ctest --test-dir "$PELORIN_BUILD" --output-on-failure --parallel "$(nproc)"
