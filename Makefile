# The user's door: every target installs what is missing, configures, builds, then acts.
JOBS     ?= $(shell nproc 2>/dev/null || echo 4)
BUILD    ?= build
ASAN     ?= build-asan
TSAN     ?= build-tsan
GEN      := -G Ninja
ARGS     ?=

.PHONY: all deps configure build asan tsan plain-test-units plain-after-units asan-programs asan-after-units test suite-plain suite-asan suite-tsan test-fast run bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN)/build.ninja: | deps
	cmake -S . -B $(ASAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DJIV_SANITIZE=ON

$(TSAN)/build.ninja: | deps
	cmake -S . -B $(TSAN) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJIV_TSAN=ON

configure: deps $(BUILD)/build.ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

asan: deps $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

# The ThreadSanitizer tree builds only the threaded areas' tests, the tests that
# start the daemon and what they run (cmake/tsan.cmake). Left out, for CI's time:
# the 412 test programs of areas whose sources start no thread (one thread each:
# nothing for this tree to find that the other two miss) and the 84 end-to-end
# programs that start what the listed ones already start. cmake/tsan.cmake has
# the measures.
tsan: deps $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS) --target jiv_tsan

# Every test, in the plain build and again under AddressSanitizer and UBSan, and
# the threaded areas' tests with the daemon's end-to-end tests under
# ThreadSanitizer. The plain and the AddressSanitizer tree are built side by side: each build has long stretches where a few
# large units or a chain of libraries hold it up and most processors would idle,
# which the other build fills. Each build's and each suite's report is printed
# whole when it ends.
#
# Test code compiles alike in the two trees (see JIV_PRODUCT_CODE in CMakeLists.txt),
# so make test has the plain tree compile the units of the tests first and the
# sanitizer tree its programs and the libraries under them meanwhile; the sanitizer
# tree builds the rest once the plain tree's test units are done, and with the
# compiler cache those are then the plain tree's objects rather than compiled a
# second time, and its links run beside the rest of the plain build. The two suites
# start once both builds are done: a suite run beside a build would take its
# processors, and tests that race a bound of the system fail under that load.
#
# The ThreadSanitizer tree compiles its tests with the checks as well, so it
# shares no objects with the other two; it builds beside them from the start,
# filling what they leave of the processors. Its suite runs whole test programs
# in shards (long, mostly single-threaded processes), so it starts after the
# plain suite rather than beside both.
test:
	@$(MAKE) --no-print-directory -j5 --output-sync=target suite-plain suite-asan suite-tsan

# A suite runs as many of the tests that compute as there are jobs, and besides
# them the tests that only wait out a bound (they take no processor slot; see
# JIV_LONG_TESTS in cmake/jiv.cmake), up to WAIT_JOBS of those at once.
WAIT_JOBS ?= 40
define suite
	@printf '{"version":{"major":1,"minor":0},"local":[{"processors":[{"id":"0","slots":%s}]}]}\n' \
	  $(JOBS) > $(1)/test_processors.json
	ctest --test-dir $(1) -j $(shell expr $(JOBS) + $(WAIT_JOBS)) \
	  --resource-spec-file $(abspath $(1))/test_processors.json --output-on-failure --timeout $(2)
endef

plain-test-units: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target jiv_test_units

plain-after-units: plain-test-units
	cmake --build $(BUILD) -j $(JOBS)

suite-plain: plain-after-units asan-after-units
	$(call suite,$(BUILD),300)

asan-programs: deps $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS) --target jiv_programs

asan-after-units: asan-programs plain-test-units
	cmake --build $(ASAN) -j $(JOBS)

suite-asan: asan-after-units plain-after-units
	$(call suite,$(ASAN),600)

suite-tsan: tsan plain-after-units asan-after-units suite-plain
	$(call suite,$(TSAN),900)

# The plain build only, for a quick loop while working.
test-fast: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

run: build
	@./$(BUILD)/bin/jiv-agents $(ARGS)

bench: build
	@bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN)
