#!/usr/bin/env bash
# Builds, once, the static 64-bit Windows prefix that the Windows build links
# against, and reuses it when it is complete: Qt 6 qtbase (Core, Gui, Widgets,
# Test; the windows and offscreen platform plugins), libjpeg-turbo, giflib,
# libpng, FreeType and GoogleTest, compiled by Debian's MinGW-w64 (posix
# threads) from Debian's own sources of the versions the build machine has.
# Qt uses that libpng and FreeType and Debian's MinGW zlib, not its bundled
# copies. Prints the prefix's path as the last line of standard output.
#
# Usage: scripts/windows-toolchain.sh [--path]
#   --path   print the prefix's path, install and build nothing
# Environment:
#   PELORIN_WIN_TOOLCHAIN  prefix to use in place of the default below
#   PELORIN_WIN_JOBS       parallel compile jobs (default: the core count)
#
# The prefix is not relocatable (Qt's CMake files record it), so it is built
# in place; a stamp file written last marks it complete, and a prefix without
# one is removed and built again. Its name carries a key made from this
# recipe and the Debian versions it builds from, so a changed recipe, a new
# compiler or a new Debian revision never reuses an old prefix. Root's
# prefixes lie under /var/cache/pelorin, other users' under
# ${XDG_CACHE_HOME:-~/.cache}/pelorin; others need sudo only for apt-get.
# The sources come through a private apt list and cache in a temporary
# folder: the machine's apt configuration and lists are left as they were.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Build machine's packages: the compiler, the MinGW zlib, dpkg-source, nasm
# for libjpeg-turbo's SIMD code, the host Qt whose moc, rcc and uic the
# Windows build runs (and whose version is built), GoogleTest's source.
PELORIN_WIN_PACKAGES=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  dpkg-dev xz-utils nasm cmake ninja-build
  qt6-base-dev qt6-base-dev-tools libgtest-dev
)
PELORIN_MINGW=x86_64-w64-mingw32
PELORIN_WIN_CMAKE_TOOLCHAIN=$PELORIN_ROOT/cmake/mingw-w64-x86_64.cmake
# The toolchain file and the file it has project() run; both shape the build.
PELORIN_WIN_CMAKE_FILES=("$PELORIN_WIN_CMAKE_TOOLCHAIN" "$PELORIN_ROOT/cmake/mingw-w64-static-libs.cmake")

# Binary packages of the build machine whose Debian source is built, by the
# variable that names the source tree; libz-mingw-w64-dev and the compiler
# are used as installed and only enter the key.
declare -A PELORIN_WIN_SOURCES=(
  [qt]=qt6-base-dev
  [jpeg]=libjpeg62-turbo-dev
  [gif]=libgif-dev
  [png]=libpng-dev
  [freetype]=libfreetype-dev
)
PELORIN_WIN_KEYED=(
  "${PELORIN_WIN_SOURCES[@]}" libgtest-dev libz-mingw-w64-dev
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
)

win_log() { echo "windows-toolchain: $*" >&2; }

win_install_packages() {
  # pelorin_install_packages reads this list, which shadows common.sh's.
  # shellcheck disable=SC2034
  local PELORIN_PACKAGES=("${PELORIN_WIN_PACKAGES[@]}")
  pelorin_install_packages >&2
}

# Version of a binary package: the installed one, else the candidate.
win_binary_version() {
  local installed
  installed=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$1" 2>/dev/null || true)
  if [[ $installed == "installed "* ]]; then
    echo "${installed#installed }"
  else
    apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'
  fi
}

# "SOURCE VERSION" of the Debian source that built that version of a binary.
win_source_of() {
  local pkg=$1 version source
  version=$(win_binary_version "$pkg")
  # "Source: NAME" or, when the binary's version differs, "NAME (VERSION)".
  source=$(apt-cache show "$pkg=$version" 2>/dev/null | sed -n '0,/^$/s/^Source: //p')
  if [[ -z $source ]]; then
    echo "$pkg $version"
  elif [[ $source == *" ("*")" ]]; then
    version=${source#*(}
    echo "${source%% *} ${version%)}"
  else
    echo "$source $version"
  fi
}

win_upstream_version() {
  local v=${1#*:}
  echo "${v%-*}"
}

win_key() {
  local pkg
  {
    cat "${BASH_SOURCE[0]}" "${PELORIN_WIN_CMAKE_FILES[@]}"
    for pkg in "${PELORIN_WIN_KEYED[@]}"; do
      echo "$pkg $(win_binary_version "$pkg")"
    done
  } | sha256sum | cut -c1-12
}

win_prefix() {
  if [[ -n ${PELORIN_WIN_TOOLCHAIN:-} ]]; then
    echo "$PELORIN_WIN_TOOLCHAIN"
    return
  fi
  local root
  if [[ $(id -u) -eq 0 ]]; then
    root=/var/cache/pelorin
  else
    root=${XDG_CACHE_HOME:-$HOME/.cache}/pelorin
  fi
  local qt
  qt=$(win_upstream_version "$(win_binary_version qt6-base-dev)")
  echo "$root/win64-qt${qt%%+*}-$(win_key)"
}

# deb-src lines for the machine's own Debian archive entries (its release,
# -updates and -security suites), from one-line and deb822 source files.
win_deb_src_lines() {
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  local suite_re="^${codename}(-updates|-security)?\$"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk -v re="$suite_re" '
      $1 == "deb" {
        opts = ""; i = 2
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        if ($(i + 1) ~ re) { line = "deb-src" opts; for (; i <= NF; i++) line = line " " $i; print line }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk -v re="$suite_re" '
      function flush(   n, s, i, line) {
        if (types ~ /(^| )deb( |$)/ && uris != "" && enabled != "no") {
          n = split(suites, s, " ")
          for (i = 1; i <= n; i++) if (s[i] ~ re) {
            line = "deb-src"
            if (signed != "") line = line " [signed-by=" signed "]"
            print line " " uris " " s[i] " " comps
          }
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "") }
      key == "types" { types = $0 } key == "uris" { uris = $0 } key == "suites" { suites = $0 }
      key == "components" { comps = $0 } key == "signed-by" { signed = $0 } key == "enabled" { enabled = tolower($0) }
      END { flush() }' "$f"
  done
}

# The other Debian revisions of an upstream version that the fetched lists
# offer, newest first: SOURCE UPSTREAM EXCEPT.
win_other_revisions() {
  local v
  apt-cache "${PELORIN_WIN_APT[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -u -r -V |
    while read -r v; do
      if [[ $v != "$3" && $(win_upstream_version "$v") == "$2" ]]; then echo "$v"; fi
    done
}

# Fetches each source into $work/src and unpacks it, Debian's patches
# applied, into $work/src/NAME; lists what it took in $work/versions.
win_fetch_sources() {
  local work=$1 apt=$1/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$work/src"
  win_deb_src_lines >"$apt/sources.list"
  if [[ ! -s $apt/sources.list ]]; then
    win_log "no Debian archive found in /etc/apt to take sources from"
    return 1
  fi
  # Run as root, apt downloads as the _apt user.
  chmod 755 "$work" "$apt" "$work/src"
  if [[ $(id -u) -eq 0 ]]; then
    chown _apt "$apt/lists/partial" "$apt/cache/archives/partial" "$work/src"
  fi
  # The machine's hooks after an update (AppStream, PackageKit) would
  # refresh their own caches in /var from these private lists: not run.
  printf '#clear APT::Update::%s;\n' Pre-Invoke Post-Invoke Post-Invoke-Success >"$apt/apt.conf"
  PELORIN_WIN_APT=(
    -c "$apt/apt.conf"
    -o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
    -o Acquire::Languages=none -o APT::Get::Only-Source=true
  )
  apt-get -q "${PELORIN_WIN_APT[@]}" update >&2
  local name src want version
  for name in "${!PELORIN_WIN_SOURCES[@]}"; do
    read -r src want < <(win_source_of "${PELORIN_WIN_SOURCES[$name]}")
    # The exact version first; the archive may no longer carry it (or miss
    # its files), so then the newest Debian revision of the same upstream.
    for version in "$want" $(win_other_revisions "$src" "$(win_upstream_version "$want")" "$want"); do
      if (cd "$work/src" && apt-get -q "${PELORIN_WIN_APT[@]}" source --download-only "$src=$version" >&2); then
        [[ $version == "$want" ]] || win_log "$src $want is not to be had; took $version"
        dpkg-source -x "$work/src/${src}_${version#*:}.dsc" "$work/src/$name" >&2
        echo "$src $version" >>"$work/versions"
        continue 2
      fi
    done
    win_log "no source of $src $(win_upstream_version "$want") could be fetched"
    return 1
  done
}

# The prefix builds with its own copy of the toolchain files: Qt records the
# toolchain's path, and the clone that made the prefix may be gone.
win_prefix_toolchain() {
  echo "$1/share/pelorin/cmake/$(basename "$PELORIN_WIN_CMAKE_TOOLCHAIN")"
}

win_cmake_build() {
  local source=$1 build=$2 prefix=$3
  shift 3
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$(win_prefix_toolchain "$prefix")" -DPELORIN_WIN_TOOLCHAIN="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$build" --parallel "$PELORIN_WIN_JOBS" >&2
  cmake --install "$build" >&2
}

win_build_libraries() {
  local work=$1 prefix=$2

  # Same library and ABI (libjpeg 6b) as the build machine's libjpeg62-turbo.
  win_cmake_build "$work/src/jpeg" "$work/build/jpeg" "$prefix" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON

  # giflib has only a Unix makefile; the library is its eight C files.
  make -C "$work/src/gif" -j"$PELORIN_WIN_JOBS" libgif.a \
    CC="$PELORIN_MINGW-gcc-posix" AR="$PELORIN_MINGW-ar" OFLAGS=-O2 >&2
  install -D -m 644 "$work/src/gif/libgif.a" "$prefix/lib/libgif.a"
  install -D -m 644 "$work/src/gif/gif_lib.h" "$prefix/include/gif_lib.h"

  win_cmake_build "$work/src/png" "$work/build/png" "$prefix" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF

  # FreeType with the system zlib (else it compiles its own copy) and none
  # of its other optional helpers, which Qt does not need on Windows.
  win_cmake_build "$work/src/freetype" "$work/build/freetype" "$prefix" \
    -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON

  win_cmake_build /usr/src/googletest "$work/build/googletest" "$prefix"
}

win_build_qt() {
  local work=$1 prefix=$2
  # Features: only what the program and its tests use. Debian's source has
  # no sqlite and no wintab (dropped for their licences), hence no Sql module
  # and no tablet events; zstd has no MinGW build here; the deployment tools
  # are not wanted. OpenGL stays: the windows plugin of 6.4.2 does not
  # compile without it, and it loads opengl32.dll only when asked to, so it
  # adds no import.
  win_cmake_build "$work/src/qt" "$work/build/qt" "$prefix" \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_static_runtime=ON \
    -DFEATURE_system_zlib=ON -DFEATURE_png=ON -DFEATURE_system_png=ON \
    -DFEATURE_freetype=ON -DFEATURE_system_freetype=ON \
    -DFEATURE_jpeg=ON -DFEATURE_system_jpeg=ON \
    -DFEATURE_zstd=OFF -DFEATURE_sql=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_printsupport=OFF \
    -DFEATURE_androiddeployqt=OFF -DFEATURE_windeployqt=OFF
}

win_build() {
  local prefix=$1 work
  work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-win-toolchain.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" EXIT
  rm -rf "$prefix"
  mkdir -p "$prefix/share/pelorin/cmake"
  cp "${PELORIN_WIN_CMAKE_FILES[@]}" "$prefix/share/pelorin/cmake/"
  local start=$SECONDS
  win_fetch_sources "$work"
  win_log "sources fetched in $((SECONDS - start)) s"
  start=$SECONDS
  win_build_libraries "$work" "$prefix"
  win_log "libraries built in $((SECONDS - start)) s"
  start=$SECONDS
  win_build_qt "$work" "$prefix"
  win_log "Qt built in $((SECONDS - start)) s"
  local p
  {
    echo "Built by scripts/windows-toolchain.sh on $(date -u +%Y-%m-%dT%H:%M:%SZ) from Debian's sources:"
    sort "$work/versions"
    echo "and as installed:"
    for p in libz-mingw-w64-dev libgtest-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev; do
      echo "$p $(win_binary_version "$p")"
    done
  } >"$prefix/pelorin-toolchain.txt"
  rm -rf "$work"
  trap - EXIT
}

main() {
  if [[ ${1:-} == --path ]]; then
    win_prefix
    return
  fi
  win_install_packages
  PELORIN_WIN_JOBS=${PELORIN_WIN_JOBS:-$(nproc)}
  local prefix
  prefix=$(win_prefix)
  local stamp=$prefix/.complete
  if [[ ! -f $stamp ]]; then
    mkdir -p "$(dirname "$prefix")"
    # One build at a time per prefix; a second caller waits, then reuses.
    exec 9>"$prefix.lock"
    flock 9
    if [[ ! -f $stamp ]]; then
      win_log "building $prefix (Qt takes minutes)"
      win_build "$prefix"
      touch "$stamp"
    fi
    exec 9>&-
  fi
  echo "$prefix"
}

# Sourced, it only defines the functions above.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  main "$@"
fi
