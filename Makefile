# Two commands for a fresh machine: `make demo` and `make test`. Everything else is a part of them.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build

.PHONY: setup build demo test test-lib bench

setup:
	@bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./$(BUILD)/small_fit

test-lib: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test: test-lib

bench: setup
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DC2N_BUILD_BENCH=ON -DC2N_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
