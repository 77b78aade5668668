# The two commands of the README:
#   make run    install what is missing, build, start the client (against a local control
#               server unless QUENMARROW_API_URL names a real one)
#   make test   install what is missing, build, run every test (Xvfb and a private session
#               bus are started by the test command itself)
PRESET ?= debug
BUILD_DIR := build/$(PRESET)
JOBS ?= 2

.PHONY: deps configure build run test test-asan fuzz bench package clean

deps:
	@bash tools/install-deps.sh

configure: deps
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	bash tools/run-dev.sh $(BUILD_DIR)

test: build
	bash tools/with-display.sh bash tests/run-tests.sh $(BUILD_DIR)

test-asan:
	$(MAKE) test PRESET=asan

# The libFuzzer targets (fuzz/), each for FUZZ_SECONDS from its seed corpus; fails on any
# crash, sanitizer report, broken invariant or timeout.
FUZZ_SECONDS ?= 600
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh build/fuzz

bench:
	$(MAKE) build PRESET=release
	bash bench/run-all.sh build/release

package:
	$(MAKE) build PRESET=release
	cd build/release && cpack

clean:
	rm -rf build
