# Debian arm64 (64-bit ARM: aarch64 boards and servers).
set(QUARLO_CROSS_DEB_ARCH arm64)
set(QUARLO_CROSS_PROCESSOR aarch64)
set(QUARLO_CROSS_TRIPLET aarch64-linux-gnu)
set(QUARLO_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
