# The two set-up commands of the README:
#   make run    build and start the host with the module on a per-user state root
#   make test   install what the tests need, build, and run every test
JOBS ?= $(shell nproc)
RUN_ARGS ?=

.PHONY: all deps build run test test-asan check-all bench clean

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

check-all: test test-asan

bench:
	scripts/install-deps --test --bench
	bench/run

clean:
	rm -rf build
