# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix threads: std::thread, std::mutex and
# friends work). The third-party libraries come from scripts/windows-deps, which prints their prefix:
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#     -DMARROWLIGHT_WINDOWS_DEPS="$(scripts/windows-deps | tail -n1)"
#
# Programs are linked with -static: libgcc, libstdc++ and winpthread go into the .exe, so it needs no DLL
# beside it, only Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# The toolchain file is read again for every try_compile project, which does not see the cache; the
# environment variable and the list below carry the setting there.
if(NOT MARROWLIGHT_WINDOWS_DEPS AND DEFINED ENV{MARROWLIGHT_WINDOWS_DEPS})
  set(MARROWLIGHT_WINDOWS_DEPS "$ENV{MARROWLIGHT_WINDOWS_DEPS}")
endif()
set(MARROWLIGHT_WINDOWS_DEPS "${MARROWLIGHT_WINDOWS_DEPS}" CACHE PATH
  "Prefix of the Windows builds of the third-party libraries (the last line scripts/windows-deps prints)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MARROWLIGHT_WINDOWS_DEPS)
if(NOT MARROWLIGHT_WINDOWS_DEPS)
  message(FATAL_ERROR
    "MARROWLIGHT_WINDOWS_DEPS is not set: -DMARROWLIGHT_WINDOWS_DEPS=\"$(scripts/windows-deps | tail -n1)\"")
endif()
set(ENV{MARROWLIGHT_WINDOWS_DEPS} "${MARROWLIGHT_WINDOWS_DEPS}")

# Libraries, headers and CMake packages come only from the deps prefix and the MinGW sysroot, never from the
# build machine's /usr; programs (pkg-config, ninja) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${MARROWLIGHT_WINDOWS_DEPS}" /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config likewise: only the prefix's .pc files (PKG_CONFIG_LIBDIR replaces the default search path).
set(ENV{PKG_CONFIG_LIBDIR} "${MARROWLIGHT_WINDOWS_DEPS}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
# Only static libraries are built into the prefix; make find_library agree.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Boost, nlohmann/json and {fmt} are header-only here: scripts/windows-deps links the build machine's copies
# into this folder, which is not searched by default, so that glibc's headers stay out of sight.
set(MARROWLIGHT_WINDOWS_HOST_HEADERS "${MARROWLIGHT_WINDOWS_DEPS}/include-host-headers")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
