# Cross build with Debian's cross compiler and its multiarch libraries (scripts/install-deps ARCH
# installs both), for the target that toolchain-<arch>.cmake names before it includes this file.
# Programs built here run under qemu-user, so ctest runs the unit tests as it runs the native ones.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUARLO_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${QUARLO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUARLO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUARLO_CROSS_TRIPLET})
# No -L: the programs load the loader and C library of libc6:<arch> (multiarch), which belong
# together. -L /usr/<triplet> would take the cross toolchain's loader with the multiarch C
# library; their private interfaces differ between Debian updates, and the first thread a
# program starts then hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARLO_CROSS_EMULATOR})
# pkg-config must see the target's .pc files only, not the build machine's; libpq's are unpacked
# apart by install-deps, as libpq-dev is installable for one architecture only.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/local/lib/quarlo-cross/${QUARLO_CROSS_DEB_ARCH}/pkgconfig:/usr/lib/${QUARLO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
# dpkg-shlibdeps and the package's architecture field follow the target, not the build machine.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUARLO_CROSS_DEB_ARCH})
