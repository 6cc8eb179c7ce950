# The two commands of the README:
#   make run    runs the appliance on its simulated board (run/board, kept from
#               one run to the next; make run FRESH=1 starts from a new one)
#   make test   installs what is missing, builds, and runs every test
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The board lives outside every build folder: CMake's own build folder for
# board/ is build/board.
BOARD ?= $(CURDIR)/run/board
FRESH ?=
HTTP_PORT ?= 8080
RTSP_PORT_1 ?= 8554
RTSP_PORT_2 ?= 8555
RTSP ?=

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

# make run: the appliance on its board, reachable from this machine on
# 127.0.0.1 only (web on HTTP_PORT, RTSP channels on RTSP_PORT_1 and
# RTSP_PORT_2); RTSP="1 2" sets those channels to RTSP outputs; FRESH=1
# starts from a new board with factory settings.
run: build
	@FRESH="$(FRESH)" HTTP_PORT="$(HTTP_PORT)" RTSP_PORT_1="$(RTSP_PORT_1)" RTSP_PORT_2="$(RTSP_PORT_2)" RTSP="$(RTSP)" \
	  tools/runboard "$(BOARD)" build/orvapp build

clean:
	rm -rf build build-asan build-tsan build-fuzz
