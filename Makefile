# The two commands of the README:
#   make run    runs the appliance on a fresh simulated board (build/board)
#   make test   installs what is missing, builds, and runs every test
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
BOARD ?= $(CURDIR)/build/board

.PHONY: all deps build asan tsan fuzz test test-plain test-asan test-tsan test-fuzz run clean

all: build

deps:
	@tools/install-deps

build: deps
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DORV_SANITIZE=asan -DORV_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DORV_SANITIZE=tsan -DORV_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target tsan_tests

fuzz: deps
	cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DORV_SANITIZE=fuzz -DORV_BUILD_BENCH=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

# The end-to-end tests run real-time media on the simulated board: they run one
# at a time, so that their timing does not depend on what runs beside them.
test-plain: build
	cd build && ctest --output-on-failure -j $(JOBS) -LE e2e --timeout 600
	cd build && ctest --output-on-failure -j 1 -L e2e --timeout 600

test-asan: asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) -LE 'e2e|fuzz' --timeout 600

test-tsan: tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L tsan --timeout 600

test-fuzz: fuzz
	cd build-fuzz && ctest --output-on-failure -j $(JOBS) -L fuzz --timeout 600

test: test-plain test-asan test-tsan test-fuzz

run: build
	@case "$(BOARD)" in /|"") echo "refusing board root '$(BOARD)'"; exit 1;; esac
	@rm -rf -- "$(BOARD)"
	@tools/simboard init "$(BOARD)" >/dev/null
	@echo "Board root: $(BOARD) (fresh, factory settings)"
	@echo "Streams: channel 1 udp://239.0.0.100:10001, channel 2 :10002 (inside the program's network namespace)"
	@echo "Watch:   tools/watch $(BOARD) 1|2 [ffprobe|ffplay|record FILE [SECONDS]]"
	@echo "Inputs:  tools/simboard set $(BOARD) it6801_1 width=1920 height=1080 rate=30   (signal=0 unplugs)"
	@echo "Log:     $(BOARD)/mnt/mtd/log/sdk.log   Devices: $(BOARD)/log/board.log   Stop: Ctrl-C"
	tools/simboard run "$(BOARD)" -- build/orvapp

clean:
	rm -rf build build-asan build-tsan build-fuzz
