# Cross-builds for 64-bit Arm Linux with Debian's cross compiler, against
# Debian's arm64 libraries installed through multiarch:
#   dpkg --add-architecture arm64
#   apt-get install g++-aarch64-linux-gnu libglib2.0-dev:arm64 libjansson-dev:arm64
# Programs built here run on this machine under qemu-aarch64 (user mode),
# which is what CTest and add_test use as the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps the arm64 libraries beside the native ones, under
# /usr/lib/aarch64-linux-gnu, so there is no sysroot: the cross compiler
# searches those folders by itself. pkg-config must read only the arm64
# .pc files, or it hands out the native library folder.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# find_* look in the arm64 folders for libraries and headers, never for programs.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The dynamic loader and C library of the cross toolchain live under
# /usr/aarch64-linux-gnu.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-aarch64;-L;/usr/aarch64-linux-gnu")
