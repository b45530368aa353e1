# The two commands of the README: `make run` and `make test`. Each installs
# what deps/ lists when it is missing, configures and builds first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
ARMHF_BUILD_DIR ?= build-armhf
# `make fuzz`: the libFuzzer harnesses (fuzz/README.md), built with clang in
# their own folder, each run FUZZ_TIME seconds, FUZZ_JOBS at a time.
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 300
FUZZ_JOBS ?= 2

.PHONY: all deps configure build test unit e2e run clean deps-armhf armhf test-armhf fuzz

all: build

deps:
	@./deps/install

$(BUILD_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L unit $(CTEST_ARGS)

e2e: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L e2e $(CTEST_ARGS)

run: build
	./sim/run $(BUILD_DIR)

# The board's build: everything cross-built for ARMv7 (armhf), the unit tests
# run under qemu-arm.
deps-armhf:
	@./deps/install-armhf

$(ARMHF_BUILD_DIR)/build.ninja: CMakeLists.txt cmake/toolchain-armhf.cmake
	cmake -S . -B $(ARMHF_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  --toolchain $(CURDIR)/cmake/toolchain-armhf.cmake

armhf: deps-armhf $(ARMHF_BUILD_DIR)/build.ninja
	cmake --build $(ARMHF_BUILD_DIR) -j $(JOBS)

test-armhf: armhf
	cd $(ARMHF_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L unit $(CTEST_ARGS)

$(FUZZ_DIR)/build.ninja: CMakeLists.txt
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPDU_FUZZ=ON

fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz-harnesses
	./fuzz/run --build $(FUZZ_DIR) --time $(FUZZ_TIME) --jobs $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD_DIR) $(ARMHF_BUILD_DIR) $(FUZZ_DIR)
