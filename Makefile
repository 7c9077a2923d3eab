# Top-level driver: `make` builds Release into build/, `make test` builds and
# runs every test, `make sanitize` runs them again under ASan+UBSan.
# CMAKE_ARGS adds options to every configuration (e.g. -DKIV_WERROR=ON); a
# build directory is configured when it has no CMakeCache.txt yet.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
SANBUILD ?= build-sanitize
SANFLAGS ?= -DKIV_GC_STRESS=ON -DKIV_POSIX=ON
PREFIX ?= /usr/local
CMAKE ?= cmake
CMAKE_ARGS ?=

# The build tool's own make runs under this one: keep it from announcing
# every directory it enters.
MAKEFLAGS += --no-print-directory

# Runs ctest in build directory $(1), then fails if the unit tests could
# not be built there (GoogleTest missing), with the configuration's message.
define run_tests
	cd $(1) && $(2) ctest --output-on-failure -j $(JOBS)
	@if [ -f $(1)/unit-tests-missing.txt ]; then cat $(1)/unit-tests-missing.txt >&2; exit 1; fi
endef

.PHONY: all test sanitize stress fuzz bench pgo install clean

all: $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j $(JOBS)

$(BUILD)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

test: all
	$(call run_tests,$(BUILD))

# Sanitizers, the C++-exception error mechanism, API checks and the
# collector's stress mode, all in one configuration.
sanitize:
	$(CMAKE) -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=ON \
	  -DKIV_USE_CXX_EXCEPTIONS=ON -DKIV_API_CHECK=ON $(SANFLAGS) $(CMAKE_ARGS)
	$(CMAKE) --build $(SANBUILD) -j $(JOBS)
	$(call run_tests,$(SANBUILD),ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

stress:
	$(CMAKE) -S . -B build-stress -DCMAKE_BUILD_TYPE=Release -DKIV_GC_STRESS=ON $(CMAKE_ARGS)
	$(CMAKE) --build build-stress -j $(JOBS)
	$(call run_tests,build-stress)

fuzz:
	CC=clang CXX=clang++ $(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKIV_FUZZ=ON -DKIV_TESTS=OFF $(CMAKE_ARGS)
	$(CMAKE) --build build-fuzz -j $(JOBS)

bench:
	$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=ON -DKIV_TESTS=OFF $(CMAKE_ARGS)
	$(CMAKE) --build build-bench -j $(JOBS)

# The kiv program built with profile-guided optimisation (g++) into
# build-pgo/: an instrumented build runs every bench/*.kiv program once,
# then the program is rebuilt with the profiles that run wrote.
PGOBUILD ?= build-pgo
pgo:
	$(CMAKE) -S . -B $(PGOBUILD) -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DKIV_PGO=GENERATE $(CMAKE_ARGS)
	rm -rf $(PGOBUILD)/pgo-profiles
	$(CMAKE) --build $(PGOBUILD) --target kiv -j $(JOBS)
	cd bench && for f in *.kiv; do ../$(PGOBUILD)/kiv $$f > /dev/null || exit 1; done
	$(CMAKE) -S . -B $(PGOBUILD) -DKIV_PGO=USE
	$(CMAKE) --build $(PGOBUILD) --target kiv -j $(JOBS)

install: all
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SANBUILD) build-stress build-fuzz build-bench $(PGOBUILD)
