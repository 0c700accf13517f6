# Two entry points set up a fresh machine: `make run` and `make test`.
# JOBS is how many compilers, and how many tests, run at once.
BUILD_TEST ?= build/test
BUILD_DEMO ?= build/demo
DEMO_PORT ?= 8787
JOBS ?= $(shell nproc)
WERROR ?= OFF

.PHONY: deps run test bench clean

deps:
	scripts/install-deps

run: deps
	DEMO_PORT=$(DEMO_PORT) BUILD_DIR=$(BUILD_DEMO) scripts/run-demo

test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DQV_WERROR=$(WERROR) -DQV_BUILD_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	JOBS=$(JOBS) scripts/run-tests $(BUILD_TEST)

bench: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DQV_BUILD_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS) --target benchmarks
	scripts/run-bench $(BUILD_TEST)

clean:
	rm -rf build
