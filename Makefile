# Two entry points set up a fresh machine: `make run` and `make test`. `make fuzz`
# builds the fuzz targets with clang and runs each for FUZZ_SECONDS.
# JOBS is how many compilers, and how many tests, run at once.
BUILD_TEST ?= build/test
BUILD_DEMO ?= build/demo
BUILD_FUZZ ?= build/fuzz
FUZZ_SECONDS ?= 60
DEMO_PORT ?= 8787
DEMO_ORIGIN = http://127.0.0.1:$(DEMO_PORT)
JOBS ?= $(shell nproc)
WERROR ?= OFF

.PHONY: deps run test bench fuzz clean

deps:
	scripts/install-deps

# The demo client is built against the stand-in service on DEMO_PORT. A DEMO_PORT
# that is not a port number is refused before anything is installed or built: in
# the recipe, not as a prerequisite, which make -j would run beside the install.
# DEMO_PORT goes through the environment, so that no value can break the shell line.
run: export DEMO_PORT := $(DEMO_PORT)
run:
	@scripts/run-demo --check-port
	scripts/install-deps
	cmake -S . -B $(BUILD_DEMO) -G Ninja -DQV_API_ORIGIN=$(DEMO_ORIGIN) -DQV_GEO_URL=$(DEMO_ORIGIN)/geo \
	  -DQV_FLAG_ORIGIN=$(DEMO_ORIGIN) -DQV_BUILD_TESTS=OFF
	cmake --build $(BUILD_DEMO) -j $(JOBS)
	scripts/run-demo $(BUILD_DEMO)

test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DQV_WERROR=$(WERROR) -DQV_BUILD_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	JOBS=$(JOBS) scripts/run-tests $(BUILD_TEST)

bench: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DQV_BUILD_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS) --target benchmarks
	scripts/run-bench $(BUILD_TEST)

fuzz: deps
	scripts/install-deps fuzz
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_WERROR=$(WERROR)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz $(BUILD_FUZZ)

clean:
	rm -rf build
