# The two set-up commands of the README:
#   make run    build and start the host with the module on a per-user state root
#   make test   install what the tests need, build, and run every test, once
#               as built and once under AddressSanitizer and UBSan, and the
#               tests of the parts with threads of their own (the host, the
#               delivery worker and its lanes) under ThreadSanitizer
JOBS ?= $(shell nproc)
RUN_ARGS ?=
# cmake's own makefiles run below this one; their directory lines are noise.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build run install package package-check test test-default test-asan test-tsan test-valgrind check-all bench fuzz clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j$(JOBS)

run: build
	build/default/bin/nivo-webapi --log-stderr $(RUN_ARGS)

# Installs under PREFIX (default /usr/local; DESTDIR works as usual), built
# for the service in a build folder of its own (build/install), so that the
# developer build (build/default) is left as it is.
PREFIX ?= /usr/local
install: deps
	cmake -S . -B build/install -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DNIVO_BUILD_TESTS=OFF \
	  -DNIVO_COMMAND_ROOT=/var/lib/nivo-webapi >/dev/null
	cmake --build build/install -j$(JOBS)
	cmake --install build/install

# The Debian packages (debian/, dpkg-buildpackage), nivo-webapi, nivo-mta
# and nivo-webapi-dbgsym, in build/package/, after a check of the systemd
# unit's sandbox (exposure at most 2.5).
package:
	scripts/install-deps --package
	JOBS=$(JOBS) packaging/build-debs build/package
	packaging/check-exposure build/package/obj/packaging/nivo-webapi.service 2.5

# The packages as an administrator meets them: built (and a "previous"
# release of them), checked by lintian and for the unit's sandbox, then
# installed, upgraded over stored settings, removed and purged in a Debian 12
# chroot (cached under build/package-check/).
package-check:
	scripts/install-deps --package-check
	JOBS=$(JOBS) packaging/package-check

test: test-default test-asan test-tsan

test-default:
	scripts/install-deps --test
	cmake --preset default >/dev/null
	cmake --build --preset default -j$(JOBS)
	ctest --preset default -j$(JOBS)

# The whole suite (unit, system library, host, end to end, page) with every
# binary of ours built with AddressSanitizer and UBSan.
test-asan:
	scripts/install-deps --test
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j$(JOBS)
	ctest --preset asan -j$(JOBS)

# With ThreadSanitizer, the tests of the parts with threads of their own: the
# host (its pieces, its end-to-end tests, concurrent calls) and the delivery
# worker with its lanes (the service's tests and the queue's end-to-end ones).
test-tsan:
	scripts/install-deps --test
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j$(JOBS)
	ctest --preset tsan -j$(JOBS)

# The end-to-end tests with the host under valgrind: no error, no leak.
test-valgrind:
	scripts/install-deps --test --bench
	cmake --preset default >/dev/null
	cmake --build --preset default -j$(JOBS)
	bench/valgrind-e2e build/default

# The valgrind run takes longer than CI's 90 minutes leave room for. The
# robustness tests run at their full size here (a reduced one in `make test`).
check-all: export NIVO_FULL_SIZE = 1
check-all: test test-valgrind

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
