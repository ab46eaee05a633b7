# The two commands a newcomer types are `make demo` and `make test`; the other targets are the
# steps they are made of.
BUILD      ?= build
PACKAGE_BUILD ?= build-package
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
DARWIN_BUILD ?= build-darwin
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup build test unit-asan fuzz macos-check bench soak demo package package-dev clean

all: build

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS)

# Everything: the build, every test (unit, integration, page), the macOS compile check, the unit
# tests again under ASan/UBSan, and each fuzz target briefly.
test: setup
	BUILD=$(BUILD) ASAN_BUILD=$(ASAN_BUILD) FUZZ_BUILD=$(FUZZ_BUILD) DARWIN_BUILD=$(DARWIN_BUILD) \
	  JOBS=$(JOBS) bash scripts/test

unit-asan: setup
	BUILD=$(ASAN_BUILD) JOBS=$(JOBS) bash scripts/test asan

fuzz: setup
	BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) bash scripts/test fuzz

# Every file of the macOS build compiled for x86_64 and arm64 (no link step, nothing run).
macos-check: setup
	DARWIN_BUILD=$(DARWIN_BUILD) JOBS=$(JOBS) bash scripts/test darwin

# The product end to end: namespaces, the REALITY/VLESS server, the helper, a page and an iperf3
# run through the tunnel, then the app's window in the same world, and everything taken down
# again (needs root).
# Only the programs it runs are built, so the first run is quick.
demo: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS) --target quorvantis quorvantis-devservice qv-x-close
	QV_BUILD=$(BUILD) bash scripts/demo

# The packet engine through TUN against direct kernel TCP, then the whole path through the real
# helper in the demo's world, then the first-byte latency of new connections through the helper
# with the server 50 ms away, each against direct in the same run (network namespaces; needs
# root). Not part of `make test`: its figures depend on the machine and its load.
bench: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON
	cmake --build $(BUILD) -j$(JOBS) --target engine_bench quorvantis quorvantis-devservice
	bash bench/engine_bench.sh $(BUILD)
	QV_BUILD=$(BUILD) bash bench/helper_throughput.sh
	QV_BUILD=$(BUILD) bash bench/latency.sh

# 2,000 TCP and 500 UDP flows through the real helper over 10 minutes, on a lossy and slow link to
# the server; then no stuck flow, every slot back, no dropped packet and the helper's memory back
# where it was (network namespaces; needs root; about 18 minutes). Not part of `make test`.
# SOAK=--short: 200 and 50 flows over 1 minute, the same checks (about 8 minutes).
soak: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS) --target quorvantis quorvantis-devservice
	QV_BUILD=$(BUILD) bash bench/soak.sh $(SOAK)

# The install folder, its signed update archive and a .deb, from a release build of its own
# ($(PACKAGE_BUILD)/package/). A release needs the release key: QV_UPDATE_KEY=release.pem make
# package; without it the target stops with a message. `make package-dev` signs with the build's
# development key, keeps the control-plane overrides, and its version ends in "~dev".
package: setup
	BUILD=$(PACKAGE_BUILD) JOBS=$(JOBS) bash scripts/package

package-dev: setup
	BUILD=$(PACKAGE_BUILD) JOBS=$(JOBS) bash scripts/package --dev

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(DARWIN_BUILD) $(PACKAGE_BUILD)
