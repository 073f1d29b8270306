# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model), linking everything statically: the C and C++ runtimes, winpthread
# and every library of the prefix that scripts/windows-toolchain.sh builds.
#
# Give that prefix as PELORIN_WIN_TOOLCHAIN (a -D setting or the
# environment); scripts/windows-toolchain.sh --path prints it. Without it
# only the compiler's own libraries and Debian's MinGW packages are found.
# Qt 6 is found there; its host tools (moc, rcc, uic) are the build
# machine's own Qt of the same version, which the settings below point at.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix compilers by name, so the system's alternatives (which may
# point at the win32 thread model, without std::thread) do not matter.
set(PELORIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELORIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELORIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELORIN_MINGW_TRIPLE}-windres)

if(NOT PELORIN_WIN_TOOLCHAIN AND DEFINED ENV{PELORIN_WIN_TOOLCHAIN})
  set(PELORIN_WIN_TOOLCHAIN "$ENV{PELORIN_WIN_TOOLCHAIN}")
endif()
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELORIN_WIN_TOOLCHAIN)

# Headers, libraries and CMake packages come from the Windows prefixes only,
# never from the build machine's /usr; programs (moc, nasm, windres) from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PELORIN_MINGW_TRIPLE})
if(PELORIN_WIN_TOOLCHAIN)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${PELORIN_WIN_TOOLCHAIN}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the Windows prefixes' .pc files alone.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
if(PELORIN_WIN_TOOLCHAIN)
  set(ENV{PKG_CONFIG_LIBDIR} "${PELORIN_WIN_TOOLCHAIN}/lib/pkgconfig:/usr/${PELORIN_MINGW_TRIPLE}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${PELORIN_MINGW_TRIPLE}/lib/pkgconfig")
endif()

# Qt's host tools: Debian keeps the host Qt's CMake packages under the
# multiarch directory, not under ${QT_HOST_PATH}/lib/cmake.
set(QT_HOST_PATH /usr CACHE PATH "Prefix of the build machine's Qt, whose moc, rcc and uic are run")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH
    "CMake packages of the build machine's Qt")

# One self-contained .exe: libgcc, libstdc++ and winpthread linked in, so it
# imports no DLL but Windows' own. (--gc-sections would drop nothing here:
# ld keeps every function that has unwind data in .pdata, which is all.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# CMake's Windows-GNU platform, loaded after this file, prefers import
# libraries (.dll.a) to static ones; this file, run after it by every
# project() call, turns that round.
if(NOT CMAKE_PROJECT_INCLUDE)
  set(CMAKE_PROJECT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static-libs.cmake")
endif()
