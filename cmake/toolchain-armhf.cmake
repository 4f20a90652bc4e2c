# Cross build for Debian armhf with the distribution's cross compiler and its multiarch
# libraries (scripts/install-deps armhf installs both). Programs built here run under
# qemu-user, so ctest runs the unit tests as it runs the native ones.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# No -L: the programs load the loader and C library of libc6:armhf (multiarch), which belong
# together. -L /usr/<triplet> would take the cross toolchain's loader with the multiarch C
# library; their private interfaces differ between Debian updates, and the first thread a
# program starts then hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
# pkg-config must see the armhf .pc files only, not the build machine's; libpq's are unpacked
# apart by install-deps, as libpq-dev is installable for one architecture only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/local/lib/quarlo-cross/armhf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# dpkg-shlibdeps and the package's architecture field follow the target, not the build machine.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
