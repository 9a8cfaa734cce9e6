# The user's door: every target installs what is missing, configures, builds, then acts.
JOBS     ?= $(shell nproc 2>/dev/null || echo 4)
BUILD    ?= build
ASAN     ?= build/asan
GEN      := -G Ninja
ARGS     ?=

.PHONY: all deps configure build asan test suite-plain suite-asan test-fast run bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN)/build.ninja: | deps
	cmake -S . -B $(ASAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DJIV_SANITIZE=ON

configure: deps $(BUILD)/build.ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

asan: deps $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

# Every test, in the plain build and again under AddressSanitizer and UBSan. The
# sanitizer build comes first: its suite is the longer one and spends most of its
# time waiting out the bounds of a few long tests, not on the processors, so the
# plain build is compiled while it runs and the plain suite follows. Each suite's
# report is printed whole when the suite ends.
test: asan
	@$(MAKE) --no-print-directory -j2 --output-sync=target suite-plain suite-asan

suite-plain: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

suite-asan: asan
	ctest --test-dir $(ASAN) -j $(JOBS) --output-on-failure --timeout 600

# The plain build only, for a quick loop while working.
test-fast: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

run: build
	@./$(BUILD)/bin/jiv-agents $(ARGS)

bench: build
	@bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
