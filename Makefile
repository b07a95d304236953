# The two commands a new user runs: `make run` and `make test`. Each installs what it needs and
# is missing (scripts/setup --for run|test|bench|fuzz): `make run` what building and running the
# program take, the other targets also their test, benchmark or fuzzing tools.
JOBS ?= $(shell nproc)
# Build jobs: one per core, but no more than one per 2.6 GB of memory (a sanitizer build of a
# translation unit with Boost.Asio and Beast takes up to about 2 GB).
BUILD_JOBS ?= $(shell n=$$(nproc); m=$$(awk '/MemTotal/ {print int($$2 / 2600000)}' /proc/meminfo); \
	[ "$$m" -ge 1 ] || m=1; [ "$$m" -lt "$$n" ] && echo $$m || echo $$n)

.PHONY: run test bench fuzz setup build-release build-test clean

setup:
	@scripts/setup --for test

build-release:
	@scripts/setup --for run
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVIZE_TESTS=OFF -DDOVIZE_BENCH=OFF >/dev/null
	@cmake --build build/release --target dovize -j$(BUILD_JOBS)

run: build-release
	build/release/src/app/dovize

# The test tree's programs look for updates and send usage events to a closed loopback port: the
# desktop tests run the real start-up, and tests reach no host outside this machine.
build-test:
	@scripts/setup --for test
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og" -DDOVIZE_SANITIZE=ON -DDOVIZE_SHARED_LIBS=ON -DDOVIZE_BENCH=OFF -DDOVIZE_WERROR=ON \
	  -DDOVIZE_UPDATE_HOST=https://127.0.0.1:9 -DDOVIZE_ANALYTICS_ENDPOINT=https://127.0.0.1:9/events >/dev/null
	@cmake --build build/test -j$(BUILD_JOBS)

test: build-test
	# A test that fails is run once more: a few desktop tests (a web page drawn under Xvfb, a
	# loaded machine) fail now and then; a fault that fails twice still fails the run.
	cd build/test && ctest --output-on-failure -j$(JOBS) --repeat until-pass:2

bench:
	@scripts/setup --for bench
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVIZE_TESTS=OFF >/dev/null
	@cmake --build build/bench -j$(BUILD_JOBS)
	@scripts/run-benches build/bench

# Coverage-guided fuzzing with clang's libFuzzer, FUZZ_SECONDS for each
# target: the settings reader, the chat event-stream reader, the recognisers'
# event decoders, the Volcengine binary frames, the agent's model reply
# decoders and the note and skill front-matter readers (the test suite runs a
# short deterministic mutation loop of the same properties). Every target
# runs for its time even when an earlier one stopped on a fault; the run then
# names the targets that stopped and fails. Inputs that break one are left in
# build/fuzz as crash-* (timeout-*, oom-* for time and memory).
FUZZ_SECONDS ?= 600
FUZZ_DECODERS = event_stream recogniser_events volcengine_frames model_replies front_matter
FUZZ_FLAGS = -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096
fuzz:
	@scripts/setup --for fuzz
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVIZE_FUZZ=ON -DDOVIZE_TESTS=OFF -DDOVIZE_BENCH=OFF >/dev/null
	@cmake --build build/fuzz --target settings_round_trip_fuzz $(addsuffix _fuzz,$(FUZZ_DECODERS))
	@mkdir -p build/fuzz/corpus && cp tests/fixtures/config/*.json build/fuzz/corpus/
	@stopped=""; \
	echo "fuzzing settings"; \
	(cd build/fuzz && fuzz/settings/settings_round_trip_fuzz $(FUZZ_FLAGS) -dict=../../fuzz/settings/json.dict corpus) \
	  || stopped="$$stopped settings"; \
	for d in $(FUZZ_DECODERS); do \
	  mkdir -p build/fuzz/corpus-$$d && cp fuzz/decoders/corpus/$$d/* build/fuzz/corpus-$$d/; \
	  dict=../../fuzz/decoders/$$d.dict; [ -f fuzz/decoders/$$d.dict ] || dict=../../fuzz/decoders/decoders.dict; \
	  echo "fuzzing $$d"; \
	  (cd build/fuzz && fuzz/decoders/$${d}_fuzz $(FUZZ_FLAGS) -dict=$$dict corpus-$$d) || stopped="$$stopped $$d"; \
	done; \
	if [ -n "$$stopped" ]; then echo "fuzz targets that stopped on a fault:$$stopped (inputs in build/fuzz)"; exit 1; fi; \
	echo "every fuzz target ran for $(FUZZ_SECONDS) s without a fault"

clean:
	rm -rf build
