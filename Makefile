# The two set-up commands of the README:
#   make run    build and start the host with the module on a per-user state root
#   make test   install what the tests need, build, and run every test
JOBS ?= $(shell nproc)
RUN_ARGS ?=

.PHONY: all deps build run test test-asan test-valgrind check-all bench fuzz clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j$(JOBS)

run: build
	build/default/bin/nivo-webapi --log-stderr $(RUN_ARGS)

test:
	scripts/install-deps --test
	cmake --preset default >/dev/null
	cmake --build --preset default -j$(JOBS)
	ctest --preset default -j$(JOBS)

# The unit and system-library tests under AddressSanitizer and UBSan.
test-asan:
	scripts/install-deps --test
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j$(JOBS)
	ctest --preset asan -j$(JOBS)

# The end-to-end tests with the host under valgrind: no error, no leak.
test-valgrind:
	scripts/install-deps --test --bench
	cmake --preset default >/dev/null
	cmake --build --preset default -j$(JOBS)
	bench/valgrind-e2e build/default

# Longer than CI's 90 minutes allow for `make test`.
check-all: test test-asan test-valgrind

bench:
	scripts/install-deps --test --bench
	bench/run

# Each libFuzzer target for FUZZ_SECONDS (default 600), one after the other.
FUZZ_SECONDS ?= 600
fuzz:
	scripts/install-deps --bench
	fuzz/run $(FUZZ_SECONDS)

clean:
	rm -rf build
