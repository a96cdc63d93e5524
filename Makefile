# Two commands for a fresh machine: `make demo` and `make test`. Everything else is a part of them.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
# The R targets run as a user's session does, with the BLAS's default thread count: the package
# holds the BLAS at one thread itself. The C++ tests and benchmark run many processes side by side
# and fix it in their own environment.
CXX_ONE_THREAD := OPENBLAS_NUM_THREADS=1
# The peers' library, for the benchmarks that compare with them (../shared/peers/install).
PEER_RLIB ?= $(HOME)/.cache/copula-peers/lib

.PHONY: setup build demo example install test test-suites test-lib test-r rpkg bench bench-rlib bench-r bench-copdens bench-pairs bench-accuracy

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

# The package in the user's R library (the first writable entry of .libPaths(), else
# R_LIBS_USER, created), so that library(copu2newton) works in new sessions and in workers.
# RLIB=dir installs into dir instead.
install: rpkg
	sh r/tools/install-user.sh $(RPKG_TARBALL)

example: build
	./$(BUILD)/small_fit

rpkg: setup
	sh r/tools/stage-sources.sh
	mkdir -p $(BUILD)
	cd $(BUILD) && R CMD build --no-manual $(CURDIR)/r

# The README's snippets load $(BUILD)/libcopu2newton.so too.
test-r: rpkg build
	sh r/tools/test-package.sh $(RPKG_TARBALL) $(abspath $(BUILD))

test-lib: build
	$(CXX_ONE_THREAD) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every suite runs to its end; the last lines say which passed and how long each took.
TEST_SUITES := test-lib test-r test-sanitize test-tsan test-valgrind test-fuzz
test:
	@sh scripts/test-all.sh "$(MAKE)" $(TEST_SUITES)

test-suites: $(TEST_SUITES)

bench: setup
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DC2N_BUILD_BENCH=ON -DC2N_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	$(CXX_ONE_THREAD) ./$(BUILD)-bench/bench/c2n_fit_bench

# The R benchmarks run the package as users get it, installed from its tarball.
BENCH_RLIB := $(abspath $(BUILD))/rlib-bench
bench-rlib: rpkg
	mkdir -p $(BENCH_RLIB)
	R CMD INSTALL -l $(BENCH_RLIB) $(RPKG_TARBALL) > $(BUILD)/rlib-bench-install.log 2>&1 || \
	  { cat $(BUILD)/rlib-bench-install.log; exit 1; }

# Fits from R through the installed package: time under 1, 4 and all BLAS threads, peak memory
# (~3 min). The BLAS starts with every core here; the package sets the count per fit.
bench-r: bench-rlib
	env -u OPENBLAS_NUM_THREADS R_LIBS=$(BENCH_RLIB) Rscript --vanilla bench/r-boundary.R

# Whole copdens() calls and queries from R in a default session and a one-thread one, quiet and
# under a background load the script starts and stops, beside rvinecopulib's TLL estimator from
# the peers' library (../shared/peers/install; ~10 min, BENCH_ARGS=--no-large skips the million
# pairs).
bench-copdens: bench-rlib
	env -u OPENBLAS_NUM_THREADS R_LIBS=$(BENCH_RLIB):$(PEER_RLIB) Rscript --vanilla bench/copdens.R $(BENCH_ARGS)

# Many fits through the future framework: every pair of 20 variables on 1, 2, 4 and 8 workers,
# and the bootstrap of the diabetic fit.
bench-pairs: bench-rlib
	R_LIBS=$(BENCH_RLIB) Rscript bench/copdens_pairs.R

# Parametric families: ML against rvinecopulib's estimates, and the time of a full selection
# beside bicop() (a few minutes; the peer library as in ../shared/peers).
.PHONY: bench-copfamily
bench-copfamily: bench-rlib
	R_LIBS=$(BENCH_RLIB):$(PEER_RLIB) Rscript bench/copfamily.R

# copdens() against the peer's transformation local-likelihood estimator on known copulas, all
# cells in parallel workers (~8 min on 12 workers; BENCH_ARGS=--quick for n = 200 and 1000 with
# 4 samples per cell, under a minute). The peer is a benchmark-only library:
# ../shared/peers/install puts it in PEER_RLIB.
bench-accuracy: bench-rlib
	R_LIBS=$(BENCH_RLIB):$(PEER_RLIB) Rscript --vanilla bench/accuracy.R $(BENCH_ARGS)

# --- Reliability: sanitizers, fuzzing, threads ------------------------------------------------
# Sanitizer findings stop the run; a fresh fuzz finding lands in $(BUILD)-fuzz/ as crash-*.
SAN_ENV := ASAN_OPTIONS=halt_on_error=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
FUZZER := $(BUILD)-fuzz/fuzz/c2n_fit_fuzzer
FUZZ_FLAGS := -timeout=10 -rss_limit_mb=2048 -max_len=4096 -artifact_prefix=$(BUILD)-fuzz/
FUZZ_SECONDS ?= 300

.PHONY: test-sanitize test-tsan test-valgrind fuzz-build fuzz test-fuzz

# The whole GoogleTest suite with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DC2N_SANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j $(JOBS)
	$(SAN_ENV) $(CXX_ONE_THREAD) ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

# The concurrency tests with ThreadSanitizer; only their executable is built. The BLAS runs on one
# thread: its own worker threads are not instrumented, and their memory traffic reads as races.
test-tsan: setup
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DC2N_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS) --target c2n_reliability_tests
	TSAN_OPTIONS=halt_on_error=1 $(CXX_ONE_THREAD) $(BUILD)-tsan/tests/c2n_reliability_tests --gtest_filter='Concurrency.*'

# One R-level fit of the installed package under valgrind memcheck.
test-valgrind: rpkg
	sh r/tools/valgrind-fit.sh $(RPKG_TARBALL)

fuzz-build: setup
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DC2N_BUILD_FUZZ=ON -DC2N_BUILD_TESTS=OFF -DC2N_SANITIZE=address,undefined
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target c2n_fit_fuzzer

# Fresh fuzzing for FUZZ_SECONDS; new inputs go to the untracked fuzz/corpus-work/.
fuzz: fuzz-build
	mkdir -p fuzz/corpus-work
	$(SAN_ENV) $(FUZZER) $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  fuzz/corpus-work fuzz/corpus

# Replays the committed corpus, then 60 s of fresh fuzzing from it.
test-fuzz: fuzz-build
	$(SAN_ENV) $(FUZZER) $(FUZZ_FLAGS) fuzz/corpus/*
	mkdir -p fuzz/corpus-work
	$(SAN_ENV) $(FUZZER) $(FUZZ_FLAGS) -max_total_time=60 -print_final_stats=1 \
	  fuzz/corpus-work fuzz/corpus
