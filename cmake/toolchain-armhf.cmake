# Debian armhf (32-bit ARMv7 with hardware floating point: ARM routers and older boards).
set(QUARLO_CROSS_DEB_ARCH armhf)
set(QUARLO_CROSS_PROCESSOR arm)
set(QUARLO_CROSS_TRIPLET arm-linux-gnueabihf)
set(QUARLO_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
