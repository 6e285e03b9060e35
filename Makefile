# Entry points: make run, make test (see README.md).
BUILD         ?= build
ASAN_BUILD    ?= build-asan
PACKAGE_BUILD ?= build-package
JOBS          ?= $(shell nproc)
# Test programs run at once: they mostly wait (for the database, the network and the push jobs'
# activations), so more of them than processors.
TEST_JOBS     ?= 4

.PHONY: all deps build build-asan test test-fast run bench fuzz fmt package package-test clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNOTICE_SANITIZE=ON \
	  -DNOTICE_BENCH=OFF

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test, and every test again under AddressSanitizer and UndefinedBehaviorSanitizer (the two
# suites side by side: scripts/test.sh).
test: build build-asan
	@TEST_JOBS=$(TEST_JOBS) bash scripts/test.sh $(BUILD) $(ASAN_BUILD)

# The plain build's tests only, for a quick round while developing.
test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# The service alone: the tests and benchmarks are not needed to run it.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target apiserver
	@NOTICE_APISERVER=$${NOTICE_APISERVER:-$(abspath $(BUILD))/apiserver} bash scripts/run.sh

bench: build
	@bash bench/run.sh

fuzz: deps
	@bash scripts/fuzz.sh

fmt:
	@find src tests bench fuzz tools -name '*.cc' -o -name '*.h' 2>/dev/null | xargs -r clang-format -i

# The Debian package, from a build folder of its own that holds only what the package ships
# (no tests, no benchmarks). PACKAGE_MAINTAINER is its Maintainer field: "NAME <ADDRESS>".
PACKAGE_MAINTAINER ?= notice service maintainers <notice-apiserver@example.com>
$(PACKAGE_BUILD)/build.ninja: | deps
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNOTICE_TESTS=OFF \
	  -DNOTICE_BENCH=OFF

package: deps $(PACKAGE_BUILD)/build.ninja
	cmake -S . -B $(PACKAGE_BUILD) -DNOTICE_PACKAGE_MAINTAINER='$(PACKAGE_MAINTAINER)' >/dev/null
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	rm -f $(PACKAGE_BUILD)/notice-apiserver_*.deb
	cd $(PACKAGE_BUILD) && cpack -G DEB

# The package's checks: lintian, and its files unpacked into a throwaway root.
package-test: package
	@bash tests/deploy/package_test.sh $(PACKAGE_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(PACKAGE_BUILD)
