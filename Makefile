# Two commands for a fresh machine: `make demo` and `make test`. Everything else is a part of them.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build

.PHONY: setup build demo example test test-lib test-r rpkg bench

# The R package: its tarball carries a copy of src/ and include/, staged at build time.
RPKG_VERSION := $(shell sed -n 's/^Version: *//p' r/DESCRIPTION)
RPKG_TARBALL := $(BUILD)/copu2newton_$(RPKG_VERSION).tar.gz

setup:
	@bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

demo: build rpkg
	sh r/tools/run-demo.sh $(RPKG_TARBALL) $(BUILD)

example: build
	./$(BUILD)/small_fit

rpkg: setup
	sh r/tools/stage-sources.sh
	mkdir -p $(BUILD)
	cd $(BUILD) && R CMD build --no-manual $(CURDIR)/r

test-r: rpkg
	sh r/tools/test-package.sh $(RPKG_TARBALL)

test-lib: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test: test-lib test-r

bench: setup
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DC2N_BUILD_BENCH=ON -DC2N_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
