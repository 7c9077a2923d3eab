# Top-level driver: `make` builds Release into build/, `make test` builds and
# runs every test, `make sanitize` runs them again under ASan+UBSan.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
SANBUILD ?= build-sanitize
SANFLAGS ?= -DKIV_GC_STRESS=ON
PREFIX ?= /usr/local
CMAKE ?= cmake

.PHONY: all test sanitize stress fuzz bench install clean

all: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Sanitizers, the C++-exception error mechanism, API checks and the
# collector's stress mode, all in one configuration.
sanitize:
	$(CMAKE) -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=ON \
	  -DKIV_USE_CXX_EXCEPTIONS=ON -DKIV_API_CHECK=ON $(SANFLAGS)
	$(CMAKE) --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

stress:
	$(CMAKE) -S . -B build-stress -DCMAKE_BUILD_TYPE=Release -DKIV_GC_STRESS=ON
	$(CMAKE) --build build-stress -j $(JOBS)
	cd build-stress && ctest --output-on-failure -j $(JOBS)

fuzz:
	CC=clang CXX=clang++ $(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKIV_FUZZ=ON -DKIV_TESTS=OFF
	$(CMAKE) --build build-fuzz -j $(JOBS)

bench:
	$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=ON -DKIV_TESTS=OFF
	$(CMAKE) --build build-bench -j $(JOBS)

install: all
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SANBUILD) build-stress build-fuzz build-bench
