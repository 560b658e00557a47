# Thin wrappers over CMake and CTest.
MAKEFLAGS += --no-print-directory
JOBS   ?= $(shell nproc)
BUILD  ?= build
BENCH_BUILD ?= build-bench
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: test build asan fuzz demo bench bootstrap clean

bootstrap:
	@tools/bootstrap

$(BUILD)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DONDREL_CHECKED=ON -DONDREL_ASSERTIONS=ON

build: bootstrap $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DONDREL_CHECKED=ON -DONDREL_ASSERTIONS=ON \
	  -DONDREL_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The libFuzzer targets of tests/fuzz (Clang), each run for FUZZ_SECONDS on its seeds.
fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DONDREL_TESTS=OFF -DONDREL_FUZZ=ON -DONDREL_CHECKED=ON \
	  -DONDREL_ASSERTIONS=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@tools/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo: build
	@examples/run-demo $(BUILD)

bench: bootstrap
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DONDREL_TESTS=OFF -DONDREL_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
