# Shared by windows-build.sh and test.sh: the Windows build of this same
# source tree, cross-compiled into build-win/ against the prefix that
# windows-toolchain.sh makes (built on first use, about 9 minutes at 8 jobs;
# reused after that), and what its tests need.

PELORIN_WIN_BUILD=${PELORIN_WIN_BUILD:-$PELORIN_ROOT/build-win}

# What the Windows tests run on, by purpose:
#   tests:    Wine (the 64-bit loader; the tests and pelorin.exe are
#             64-bit), the Ming font the window's tests draw with
#   stamp:    libxxhash-dev, whose one header the Windows build compiles in
PELORIN_WIN_TEST_PACKAGES=(
  wine wine64
  fonts-arphic-uming
  libxxhash-dev
)

# Builds the prefix if it is missing, then configures and builds
# build-win/ (pelorin.exe lands in build-win/app/); extra arguments go to
# the configure step.
pelorin_build_windows() {
  pelorin_install_packages "${PELORIN_WIN_TEST_PACKAGES[@]}"
  local prefix
  prefix=$(bash "$PELORIN_ROOT/scripts/windows-toolchain.sh" | tail -n 1)
  cmake -S "$PELORIN_ROOT" -B "$PELORIN_WIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PELORIN_ROOT/cmake/mingw-w64-x86_64.cmake" -DPELORIN_WIN_TOOLCHAIN="$prefix" "$@"
  cmake --build "$PELORIN_WIN_BUILD" --parallel "${PELORIN_JOBS:-$(nproc)}"
}
