# The two commands of the README: `make run` and `make test`. Each installs
# what deps/ lists when it is missing, configures and builds first.
#
# Each kind of build has its own folder, so switching between them never
# rebuilds everything:
#   build/       `make test` (unit, e2e): AddressSanitizer and UBSan
#   build-run/   `make run`: a normal build of what runs, no test programs
#   build-tsan/  `make tsan`: ThreadSanitizer, the threaded services' tests
#   build-armhf/ `make test-armhf`: the board's (ARMv7) cross build
#   build-fuzz/  `make fuzz`: the libFuzzer harnesses (clang)
#   build-kernel/ `make test-kernel`: the kernel module for the board's kernel,
#                the guest's initramfs and console log
BUILD_DIR ?= build
RUN_DIR ?= build-run
TSAN_DIR ?= build-tsan
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# The tests mostly wait (on services, timers, the simulated bus), so ctest
# runs four at a time per core; a busy one counts twice (PROCESSORS,
# cmake/TestCosts.cmake). Under TSan or an emulator they keep their cores
# busy: those runs take JOBS.
TEST_JOBS ?= $(shell echo $$((4 * $(JOBS))))
# TEST_JOBS is only the upper bound: ctest starts no further test while the
# machine's load average is at TEST_LOAD or above, so a machine shared with
# other work runs fewer at once instead of starving each. ctest starts at
# most TEST_LOAD minus the load (rounded up) at a time, a busy test counting
# its PROCESSORS: at the core count a calm two-core machine would run one
# test at a time. The default is twice the core count, about the load the
# suite makes itself, and room for one busy test more. Each test's own waits
# stretch with the load too (tests/kit).
TEST_LOAD ?= $(shell echo $$((2 * $(JOBS) + 2)))
CTEST_RUN = ctest --output-on-failure --test-load $(TEST_LOAD)
# The load the host suites' ctest sees: the larger of the one-minute average
# and what runs now (tests/kit/loadnow.c), so suites started together on one
# machine do not each fill it before the average has risen.
LOADNOW = $(BUILD_DIR)/loadnow.so
CTEST_HOST = LD_PRELOAD=$(abspath $(LOADNOW)) $(CTEST_RUN)
CTEST_ARGS ?=
ARMHF_BUILD_DIR ?= build-armhf
# `make fuzz`: the libFuzzer harnesses (fuzz/README.md), built with clang in
# their own folder, each run FUZZ_TIME seconds, FUZZ_JOBS at a time.
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 300
FUZZ_JOBS ?= 2
KERNEL_BUILD_DIR ?= build-kernel

.PHONY: all deps deps-all configure build test unit e2e run run-build bench-build bench tsan clean deps-armhf armhf test-armhf deps-kernel test-kernel fuzz format format-check

all: build

deps:
	@./deps/install

# Every step's packages at once (.ci/run's first step): the host's, the
# board's build's and the kernel module's.
deps-all: deps-armhf deps-kernel

# configure FOLDER OPTIONS: (re)configures when the folder is new or was
# configured with other sanitizer options; later edits are ninja's to notice.
define configure
	@if [ ! -f $(1)/build.ninja ] || \
	    [ "$$(grep -s -E '^PDU_(SANITIZE|TSAN):BOOL=' $(1)/CMakeCache.txt | sort | paste -sd ' ')" != "$(3)" ]; then \
	    echo "cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(2)"; \
	    cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(2); \
	fi
endef

configure: deps
	$(call configure,$(BUILD_DIR),-DPDU_SANITIZE=ON -DPDU_TSAN=OFF,PDU_SANITIZE:BOOL=ON PDU_TSAN:BOOL=OFF)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

$(LOADNOW): tests/kit/loadnow.c | configure
	cc -O2 -Wall -Wextra -Werror -shared -fPIC -o $@ $<

test: format-check build $(LOADNOW)
	cd $(BUILD_DIR) && $(CTEST_HOST) -j $(TEST_JOBS) $(CTEST_ARGS)

unit: build $(LOADNOW)
	cd $(BUILD_DIR) && $(CTEST_HOST) -j $(TEST_JOBS) -L unit $(CTEST_ARGS)

e2e: build $(LOADNOW)
	cd $(BUILD_DIR) && $(CTEST_HOST) -j $(TEST_JOBS) -L e2e $(CTEST_ARGS)

# Only the programs that run (services, supervisor, board, sandbox, tools).
run-build: deps
	$(call configure,$(RUN_DIR),-DPDU_SANITIZE=OFF -DPDU_TSAN=OFF,PDU_SANITIZE:BOOL=OFF PDU_TSAN:BOOL=OFF)
	cmake --build $(RUN_DIR) -j $(JOBS) --target run-programs

run: run-build
	./sim/run $(RUN_DIR)

# What `make run` builds and the tools and benchmark programs beside it
# (tools/webdbench, relayd_bench), in the same folder.
bench-build: deps
	$(call configure,$(RUN_DIR),-DPDU_SANITIZE=OFF -DPDU_TSAN=OFF,PDU_SANITIZE:BOOL=OFF PDU_TSAN:BOOL=OFF)
	cmake --build $(RUN_DIR) -j $(JOBS) --target bench-programs

# The production test bench: pdusim on the bench scenario and the production
# server, no services (the factory tools run inside: <state>/enter ...).
bench: run-build
	PDU_RUN_SCENARIO=bench PDU_RUN_HOOKS="$(CURDIR)/sim/run.d/bench/start" \
	  PDU_RUN_SERVICES="$(CURDIR)/sim/run.d/bench/services" PDU_RUN_PORTS="$(CURDIR)/sim/run.d/bench/ports" \
	  ./sim/run $(RUN_DIR)

# The tests labelled tsan: those of the multi-threaded services.
tsan: deps
	$(call configure,$(TSAN_DIR),-DPDU_SANITIZE=OFF -DPDU_TSAN=ON,PDU_SANITIZE:BOOL=OFF PDU_TSAN:BOOL=ON)
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && $(CTEST_RUN) -j $(JOBS) -L tsan $(CTEST_ARGS)

# The board's build: everything cross-built for ARMv7 (armhf), the unit tests
# run under qemu-arm.
deps-armhf:
	@./deps/install-armhf

$(ARMHF_BUILD_DIR)/build.ninja: CMakeLists.txt cmake/toolchain-armhf.cmake
	cmake -S . -B $(ARMHF_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  --toolchain "$(CURDIR)/cmake/toolchain-armhf.cmake"

armhf: deps-armhf $(ARMHF_BUILD_DIR)/build.ninja
	cmake --build $(ARMHF_BUILD_DIR) -j $(JOBS)

test-armhf: armhf
	cd $(ARMHF_BUILD_DIR) && $(CTEST_RUN) -j $(JOBS) -L unit $(CTEST_ARGS)

# The humidity-sensor module cross-built against Debian's armhf (armmp) kernel
# and loaded into that kernel on qemu's emulated ARMv7 `virt` board
# (kernel/rhsensor/README.md).
deps-kernel:
	@./deps/install-kernel

test-kernel: deps-kernel
	./kernel/rhsensor/test/guest_load_test.py --build $(KERNEL_BUILD_DIR)

$(FUZZ_DIR)/build.ninja: CMakeLists.txt
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPDU_FUZZ=ON

fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz-harnesses
	./fuzz/run --build $(FUZZ_DIR) --time $(FUZZ_TIME) --jobs $(FUZZ_JOBS)

# The root .clang-format on every C and C++ file; `make format` applies it.
format-check: deps
	./tools/format/check

format: deps
	./tools/format/check --fix

clean:
	rm -rf $(BUILD_DIR) $(RUN_DIR) $(TSAN_DIR) $(ARMHF_BUILD_DIR) $(FUZZ_DIR) $(KERNEL_BUILD_DIR)
