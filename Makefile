# The two commands: `make run` boots Kavro under QEMU, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
QEMU_APPEND ?= console=ttyS0
QEMU_INITRD ?= $(BUILD)/initramfs/busybox.cpio.gz
QEMU_MEM ?= 256

.PHONY: all deps configure build run test bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

# Configured once: the build re-runs CMake by itself when a CMake file
# changes, and configuring again would stamp a new build date into the
# image and relink it on every run.
configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Busybox's shell on the serial console, on this terminal: leave it with
# `exit` (the machine powers off), or quit QEMU with Ctrl-A then X.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vmkavro initramfs-busybox
	qemu-system-i386 -kernel $(BUILD)/vmkavro -initrd $(QEMU_INITRD) -append "$(QEMU_APPEND)" \
		-m $(QEMU_MEM) -serial mon:stdio -display none -no-reboot

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Guest instructions per operation under -icount (see scripts/bench.sh).
bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vmkavro initramfs-user-bench
	@bash scripts/bench.sh $(BUILD)/vmkavro $(BUILD)/initramfs/user-bench.cpio $(BUILD)/bench.json

# A longer system-call fuzzing run: make fuzz SEED=7 COUNT=1000000
SEED ?= 1
COUNT ?= 1000000
fuzz: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vmkavro initramfs-user-fuzz
	@bash tests/user/run-user-test.sh --boot $(BUILD)/qemu-logs/fuzz-$(SEED).log \
		--kernel $(BUILD)/vmkavro --initrd $(BUILD)/initramfs/user-fuzz.cpio \
		--append "console=ttyS0 FUZZ_SEED=$(SEED) FUZZ_COUNT=$(COUNT)" --timeout 36000

clean:
	rm -rf $(BUILD)
