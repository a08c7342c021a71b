# make run    sets up, builds the server alone and starts it, with its data and media in .run/ of the checkout
# make demo   the same with the stand-in stream engine and two demo cameras (development, loopback only)
# make test   sets up, builds everything and runs every test (inside a network namespace with only loopback)
# make bench  builds and runs the benchmarks (with wrk and nginx, which only it installs)
# make asan / make tsan  run the tests under a sanitizer
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=
export WV_OUTBOUND ?= loopback
# Where `make run` keeps its database and recordings unless WV_DATA / WV_MEDIA say otherwise: inside the
# checkout, so trying the server never writes anywhere else.
RUN_DIR ?= $(CURDIR)/.run

.PHONY: all setup configure build run demo test bench asan tsan clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: setup configure
	cmake --build $(BUILD) -j $(JOBS)

# The stream engine is looked for in bin/ of the checkout, where scripts/setup installs it; one put
# beside the binary or on the search path is found all the same.
run: setup configure
	cmake --build $(BUILD) -j $(JOBS) --target wardvale
	WV_DATA="$${WV_DATA:-$(RUN_DIR)/data}" WV_MEDIA="$${WV_MEDIA:-$(RUN_DIR)/media}" \
	  WV_GO2RTC="$${WV_GO2RTC:-$(CURDIR)/bin/go2rtc}" $(BUILD)/wardvale

# The server with the stand-in engine and two demo cameras, on 127.0.0.1 only (scripts/demo), its data
# in .demo/ of the checkout.
demo: setup configure
	cmake --build $(BUILD) -j $(JOBS) --target wardvale fake-go2rtc demo-cameras
	scripts/demo $(BUILD)

# Most tests wait on child programs, sockets and timers rather than compute, so twice as many run as
# there are cores (on 2 cores: 88 s instead of 136).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: build
	scripts/in-netns ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -j $(TEST_JOBS)

# The front benchmarks start the real binary, nginx and wrk (installed by `scripts/setup --bench`), on
# loopback only; SOAK_ARGS shortens the soak, e.g. make bench SOAK_ARGS="--minutes 1".
SOAK_ARGS ?=
bench: build
	@scripts/setup --bench
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done
	scripts/in-netns $(BUILD)/front_compare
	scripts/in-netns $(BUILD)/front_soak $(SOAK_ARGS)
	scripts/in-netns $(BUILD)/front_scale
	scripts/in-netns $(BUILD)/front_engine
	scripts/in-netns $(BUILD)/front_abuse
	scripts/in-netns $(BUILD)/camev_bench
	scripts/in-netns taskset -c 0,1 node bench/ui_first_load.mjs
	scripts/in-netns taskset -c 0,1 node bench/live_wall.mjs
	node bench/smartfit.mjs
	scripts/in-netns taskset -c 0,1 node bench/screen_mode.mjs

# The tests once under AddressSanitizer (with UndefinedBehaviorSanitizer) and once under ThreadSanitizer.
asan tsan: setup
	cmake -S . -B build-$@ -G Ninja -DWV_BENCH=OFF -DWV_SANITIZE=$(if $(filter asan,$@),address,thread)
	cmake --build build-$@ -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  scripts/in-netns ctest --test-dir build-$@ --output-on-failure --timeout 600 -j $(JOBS)

clean:
	rm -rf $(BUILD)
