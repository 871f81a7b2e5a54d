# Two set-up commands: `make test` and `make demo`. Each installs what it needs first.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
CTEST_ARGS ?=
# Tests and the demo talk only to loopback: the default credentials chain must not try the
# instance-metadata address of a cloud machine.
export AWS_EC2_METADATA_DISABLED := true

.PHONY: all deps configure build test demo lex-local lex-local-stop test-asan test-tsan test-clang tidy fuzz bench \
  install package package-check format clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS) $(CTEST_ARGS)

demo: build
	@bash scripts/demo $(BUILD_DIR)

# A local Lex (the emulator with the sample bots) in the background; prints how to point the plug-in at it.
lex-local: build
	@bash scripts/lex-local start $(BUILD_DIR)

lex-local-stop:
	@bash scripts/lex-local stop $(BUILD_DIR)

# Sanitizer builds, each in its own folder.
test-asan: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZER=asan-ubsan -DORV_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j$(JOBS) $(CTEST_ARGS)

test-tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZER=tsan -DORV_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j$(JOBS) $(CTEST_ARGS)

# The same build and tests with clang, warnings as errors as with gcc.
test-clang: deps
	@cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DORV_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-clang -j$(JOBS)
	ctest --test-dir build-clang --output-on-failure -j$(JOBS) $(CTEST_ARGS)

# clang-tidy (checks in .clang-tidy) over every source of a clang configuration's compile database; any
# finding fails. Only configures: nothing in the tree is generated, so no build is needed first.
tidy: deps
	@cmake -S . -B build-tidy -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@run-clang-tidy -quiet -j$(JOBS) -p build-tidy >build-tidy/tidy.log 2>&1 || \
	  { sed -E 's/\x1b\[[0-9;]*m//g' build-tidy/tidy.log | grep -E '(warning|error):' | sort -u; \
	    echo "tidy: findings (full log in build-tidy/tidy.log)"; exit 1; }
	@echo "tidy: clean"

# libFuzzer targets (clang, ASan+UBSan) in their own folder, each run FUZZ_SECONDS from its corpus.
# Warnings are gcc's gate; clang's extra ones do not stop this build.
FUZZ_SECONDS ?= 60
FUZZ_BUILD_DIR ?= build-fuzz
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DORV_SANITIZER=asan-ubsan -DORV_BUILD_FUZZ=ON -DORV_WERROR=OFF -DORV_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j$(JOBS) --target fuzz_all
	@bash fuzz/run $(FUZZ_SECONDS) $(FUZZ_BUILD_DIR)

# Micro-benchmarks (several samples each: mean, median, spread) and a short load run beside the AWS SDK for
# JavaScript, with the machine's core count.
BENCH_REPS ?= 3
BENCH_CHANNELS ?= 100
BENCH_SECONDS ?= 10
bench: deps
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-release -j$(JOBS)
	@echo "cores: $$(nproc)"
	@for b in build-release/bench/*_bench; do [ -x "$$b" ] && "$$b" --benchmark_repetitions=$(BENCH_REPS) --benchmark_report_aggregates_only=true; done
	@node bench/load/run.js --build build-release --channels $(BENCH_CHANNELS) --seconds $(BENCH_SECONDS) --rate 16000

# Install a Release build into a server (README "Install into a server"): the module into the server's
# plug-in folder, the sample configuration into its configuration folder (never over an edited file),
# ovslex-host, the documentation. PREFIX, DESTDIR and, for cmake, OVSLEX_SERVER_PLUGIN_DIR /
# OVSLEX_SERVER_CONF_DIR choose where.
PREFIX ?= /usr/local
CMAKE_ARGS ?=
RELEASE_ARGS := -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF
install: deps
	@cmake -S . -B build-install $(RELEASE_ARGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS) >/dev/null
	@cmake --build build-install -j$(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install build-install --strip

# The Debian package from a Release build: build-package/ovslex_<version>_<arch>.deb.
package: deps
	@cmake -S . -B build-package $(RELEASE_ARGS) -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_ARGS) >/dev/null
	@cmake --build build-package -j$(JOBS)
	@rm -f build-package/ovslex_*.deb
	@cd build-package && cpack -G DEB >cpack.log || { cat cpack.log; exit 1; }
	@ls build-package/ovslex_*.deb

# The package as an operator gets it: lintian finds no error, and unpacked into a scratch server layout
# its module (Release, stripped) recognizes through its ovslex-host against the Lex emulator.
package-check: package
	lintian --fail-on error --tag-display-limit 0 build-package/ovslex_*.deb
	@rm -rf build-package/unpacked && dpkg -x build-package/ovslex_*.deb build-package/unpacked
	@bash tests/install/installed_module_check symbols build-package/unpacked/usr/lib/orvane/plugin/ovslex.so \
	  build-package/unpacked/usr/bin/ovslex-host build-package/libs/orvaneserver/liborvaneserver.so
	@bash tests/install/installed_module_check tree build-package/unpacked /usr/bin /usr/lib/orvane/plugin /etc/orvane

format:
	@git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-clang build-tidy build-release build-fuzz build-install build-package
