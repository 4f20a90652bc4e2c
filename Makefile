# make test: installs what is missing, checks the C++ formatting, builds the release and the sanitizer builds,
#   runs every test.
# make demo: builds and runs the tool in the lab.
# make install [PREFIX=/usr/local] [DESTDIR=]: installs quarlo and quarlo-server with their man pages,
#   completion, the server's systemd unit and the READMEs.
# make package: builds the Debian packages quarlo and quarlo-server into $(BUILD).
# make package ARCH=arm64|armhf, make build ARCH=...: the same, cross-built in build/ARCH with
#   Debian's cross compiler (install-deps installs it and the ARCH libraries).
# make static [ARCH=amd64|arm64|armhf]: one statically linked, stripped quarlo for that
#   architecture, build/static/quarlo-VERSION-linux-ARCH, with its .sha256 beside it.
# make test-arm64, make test-armhf: the unit tests of the cross-built tree under qemu-user, and the
#   static file in an empty root; arm64 also runs it and the cross-built quarlo in the lab.
# make fuzz [FUZZ_SECONDS=60] [FUZZ_RUNS=0] [FUZZ_TARGETS="dns url ..."]: builds the fuzz targets
#   with clang and runs each for that long (or that many executions, if FUZZ_RUNS is not 0);
#   new inputs and crashes go to $(FUZZ_WORK), outside the repository.
BUILD ?= build/release
ASAN_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?= 0
FUZZ_TARGETS ?=
FUZZ_WORK ?= $(HOME)/.cache/quarlo-fuzz
HOST_ARCH := $(shell dpkg --print-architecture)
ARCH ?= $(HOST_ARCH)
VERSION := $(shell sed -n 's/^project.quarlo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
DEB_VERSION := $(VERSION)-$(shell sed -n 's/^set.QUARLO_DEB_RELEASE \([0-9]*\).*/\1/p' cmake/install.cmake)
STATIC_DIR := build/static
STATIC_FILE := $(STATIC_DIR)/quarlo-$(VERSION)-linux-$(ARCH)
STATIC_BUILD := build/static-$(ARCH)

# Another architecture than this machine's: a tree of its own, built with the toolchain file
# that names Debian's cross compiler and the emulator its tests run under.
ifneq ($(ARCH),$(HOST_ARCH))
BUILD := build/$(ARCH)
CROSS_FLAGS := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$(ARCH).cmake
DEPS_ARCH := $(ARCH)
# dpkg-shlibdeps reads the libraries' symbols of the package's architecture.
PACKAGE_ENV := DEB_HOST_ARCH=$(ARCH)
endif

.PHONY: all deps build build-asan test test-release test-asan test-tsan test-format demo bench clean install package fuzz \
  static test-cross test-arm64 test-armhf

all: build

deps:
	@scripts/install-deps $(DEPS_ARCH)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CROSS_FLAGS) $(CMAKE_FLAGS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DQUARLO_SANITIZE=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The cross label's tests run in test-arm64, once the files they run are built.
test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE cross --timeout 600

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE e2e --timeout 600

# The engine spreads its probes over threads: its tests also run under ThreadSanitizer. g++ warns
# at every fence in Asio's handler calls, which ThreadSanitizer does not model (-Wtsan).
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan" $(CMAKE_FLAGS)

test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_quarlo
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/test_quarlo

# Every tracked C++ file must be as .clang-format writes it; this fails on drift and names the files.
test-format: deps
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror

# The cross-built tree's unit tests, under the emulator (make test-cross ARCH=arm64). Only the
# programs and the unit tests are built: the rest of the tree runs on the build machine.
# Then its packages: contents and dependencies, lintian, and an install into a scratch root.
test-cross: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quarlo_dist quarlo_unit_tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit --timeout 600
	cd $(BUILD) && $(PACKAGE_ENV) cpack --config CPackConfig.cmake
	tests/package/package_contents.sh $(BUILD) tests/package $(DEB_VERSION) $(ARCH)
	tests/package/lintian.sh $(BUILD)
	tests/package/scratch_install.sh $(BUILD) $(DEB_VERSION) $(ARCH)

# arm64 in full: its unit tests, then the static files of arm64 and of this machine in an empty
# root and, with the cross-built quarlo, through a lab scenario (which needs the native build).
test-arm64: build
	$(MAKE) test-cross ARCH=arm64
	$(MAKE) static ARCH=arm64
	$(MAKE) static ARCH=$(HOST_ARCH)
	tests/static/empty_root.sh $(STATIC_DIR)/quarlo-$(VERSION)-linux-arm64 arm64
	tests/static/empty_root.sh $(STATIC_DIR)/quarlo-$(VERSION)-linux-$(HOST_ARCH) $(HOST_ARCH)
	cd $(BUILD) && ctest --output-on-failure -L cross --timeout 900

# armhf: its unit tests, and its static file in an empty root. Not part of test: a cold build of
# its tree takes about 11 minutes more, which a cold test cannot spare within CI's time.
test-armhf:
	$(MAKE) test-cross ARCH=armhf
	$(MAKE) static ARCH=armhf
	tests/static/empty_root.sh $(STATIC_DIR)/quarlo-$(VERSION)-linux-armhf armhf

test: test-format test-release test-asan test-tsan test-arm64

demo: build
	@if [ -x lab/quarlo-lab ]; then lab/quarlo-lab demo $(BUILD); else echo "the lab is not built yet"; exit 1; fi

bench: build
	@if [ -x bench/run ]; then bench/run $(BUILD); else echo "no benchmarks yet"; fi

# Only what is installed is built (quarlo_dist), not the tests or the lab.
install: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quarlo_dist
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

package: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quarlo_dist
	cd $(BUILD) && $(PACKAGE_ENV) cpack --config CPackConfig.cmake

# Only quarlo, in a tree of its own (other flags: small, and names looked up by our own resolver).
$(STATIC_BUILD)/build.ninja:
	cmake -S . -B $(STATIC_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARLO_STATIC=ON \
	  -DQUARLO_STATIC_FILE=$(CURDIR)/$(STATIC_FILE) $(CROSS_FLAGS) $(CMAKE_FLAGS)

static: deps $(STATIC_BUILD)/build.ninja
	cmake --build $(STATIC_BUILD) -j $(JOBS) --target quarlo_static
	@ls -l $(STATIC_FILE); cat $(STATIC_FILE).sha256

# clang 14 cannot emit -fsanitize=function checks for coroutine frames ("Cannot represent a
# difference across sections"); every other UndefinedBehaviorSanitizer check stays on.
$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DQUARLO_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
	  $(CMAKE_FLAGS)

fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target quarlo_fuzz
	tests/fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_WORK) $(FUZZ_RUNS) $(FUZZ_TARGETS)

clean:
	rm -rf build
