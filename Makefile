# Entry point for users: `make test` runs every test, `make demo` the demo,
# `make bench` the benchmark.
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
BUILD     ?= build
ASAN      ?= build-asan
TAV_WERROR ?= OFF

.PHONY: all deps configure build test test-sanitize demo bench package format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_WERROR=$(TAV_WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTAV_SANITIZE=ON -DTAV_WERROR=$(TAV_WERROR)
	cmake --build $(ASAN) -j $(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)

# The record engine side by side with SQLite and LMDB, in the build directory and in
# /dev/shm (TAV_BENCH_RECORDS=2000 for a quick look).
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target recfile_bench
	$(BUILD)/bin/recfile_bench

# Builds the programs the demo runs, then runs it in $(BUILD)/demo.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tavhost tavdb tarnwick bresol corvo halden pelly tav2comm update
	scripts/demo.sh $(BUILD)

# The Debian package $(BUILD)/tav2_VERSION_ARCH.deb, built by the book:
# dpkg-buildpackage (debhelper, debian/) in a copy of the source tree under
# $(BUILD)/deb (its artefacts beside the copy), then lintian, which must find
# no error and no warning. scripts/package-test.sh tries the package as an
# operator would.
package: deps
	rm -rf $(BUILD)/deb $(BUILD)/tav2_*.deb
	mkdir -p $(BUILD)/deb/tav2
	git ls-files -z --cached --others --exclude-standard | \
	  tar --null -T - --ignore-failed-read -cf - | tar -xf - -C $(BUILD)/deb/tav2
	cd $(BUILD)/deb/tav2 && DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" \
	  TAV_WERROR=$(TAV_WERROR) dpkg-buildpackage -b -us -uc
	cp $(BUILD)/deb/tav2_*.deb $(BUILD)/
	lintian --pedantic --info --fail-on error,warning $(BUILD)/tav2_*.deb

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN)
