# The two commands a new user runs: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test bench setup build-release build-test clean

setup:
	@scripts/setup

build-release: setup
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVIZE_TESTS=OFF >/dev/null
	@cmake --build build/release --target dovize

run: build-release
	build/release/src/app/dovize

build-test: setup
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DDOVIZE_SANITIZE=ON -DDOVIZE_BENCH=OFF >/dev/null
	@cmake --build build/test

test: build-test
	cd build/test && ctest --output-on-failure -j$(JOBS)

bench: setup
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVIZE_TESTS=OFF >/dev/null
	@cmake --build build/bench
	@scripts/run-benches build/bench

clean:
	rm -rf build
