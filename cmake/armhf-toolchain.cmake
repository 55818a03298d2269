# Cross build for the phone: 32-bit ARM Linux, hard-float EABI, with Debian's
# cross toolchain (crossbuild-essential-armhf) and the :armhf -dev packages
# installed through multiarch (tools/setup-deps.sh armhf).
#
#   cmake --preset armhf && cmake --build --preset armhf && ctest --preset armhf

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PHONEBASE_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${PHONEBASE_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PHONEBASE_TARGET_TRIPLE}-g++)

# GCC notes at each standard container passed by value that ARM passes such
# types differently since GCC 7.1; everything here is built by one
# compiler, so the hundreds of notes only hide real warnings.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# 64-bit file offsets come from the project itself (_FILE_OFFSET_BITS in
# CMakeLists.txt). 64-bit time_t is not switched on here: Debian's armhf
# OpenSSL and the other -dev libraries are built with 32-bit time_t.

# Multiarch: the target's libraries and package files live in
# /usr/lib/arm-linux-gnueabihf, its headers in /usr/include (plus the
# arch subfolder the compiler already searches). No separate sysroot, so
# the search is steered by the library architecture alone.
set(CMAKE_LIBRARY_ARCHITECTURE ${PHONEBASE_TARGET_TRIPLE})
# Never pick up a host library or package file by accident.
list(APPEND CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake
  /lib/x86_64-linux-gnu)

# pkg-config must only see the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PHONEBASE_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Target programs (tests, test discovery, build-time generators) run under
# qemu-user. "-L /" on purpose: the run-time loader and C library must come
# from the same package, the multiarch libc6:armhf. The cross toolchain's
# copy in /usr/arm-linux-gnueabihf is only for linking; mixing its loader
# with the multiarch libc (which is what "-L /usr/arm-linux-gnueabihf"
# leads to when the versions differ) crashes every forked child.
# "-L /" also overrides a stray QEMU_LD_PREFIX in the environment.
if(NOT DEFINED PHONEBASE_QEMU)
  find_program(PHONEBASE_QEMU NAMES qemu-arm qemu-arm-static)
endif()
if(PHONEBASE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PHONEBASE_QEMU} -L /)
else()
  message(WARNING "qemu-arm not found (tools/setup-deps.sh armhf): "
                  "generated resources and the tests cannot run")
endif()
