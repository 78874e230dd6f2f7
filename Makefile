# The two set-up commands of the README, and the developer targets around them.
# Each installs what is missing first (scripts/install-deps.sh). The builds are
# the presets of CMakePresets.json, each in build/<preset>.

JOBS ?= 2
FUZZ_SECONDS ?= 300
CMAKE_FLAGS ?=

configure = cmake --preset $(1) $(CMAKE_FLAGS) > /dev/null

.PHONY: deps demo check build bench fuzz fuzz-replay format clean package package-check

deps:
	@./scripts/install-deps.sh

build: deps
	$(call configure,plain)
	cmake --build --preset plain -j$(JOBS)

# Builds only datewise: the demo runs nothing else.
demo: deps
	$(call configure,plain)
	cmake --build --preset plain -j$(JOBS) --target datewise
	@./scripts/demo.sh build/plain

# Every test, three times: a plain build, AddressSanitizer with
# UndefinedBehaviorSanitizer, and the concurrent tests under ThreadSanitizer.
check: build
	ctest --preset plain -j$(JOBS)
	$(call configure,asan)
	cmake --build --preset asan -j$(JOBS)
	ctest --preset asan -j$(JOBS)
	$(call configure,tsan)
	cmake --build --preset tsan -j$(JOBS)
	ctest --preset tsan -j$(JOBS)

# The Debian packages, in build/package (the package preset with Debian's
# build flags).
package: deps
	@./scripts/install-deps.sh --package
	@./scripts/package.sh

# The packages checked by lintian, then installed into a fresh Debian 12 root
# (debootstrap), tried there and purged again; skips with a message where
# debootstrap cannot run.
package-check: package
	@python3 packaging/tests/package_check.py build/package

bench: deps
	@./scripts/install-deps.sh --bench
	$(call configure,release)
	cmake --build --preset release -j$(JOBS)
	@./scripts/bench.sh build/release

# Explores: every fuzz target runs for FUZZ_SECONDS from its seeds and the
# corpus grown by earlier runs; findings land in build/fuzz/findings.
fuzz: deps
	$(call configure,fuzz)
	cmake --build --preset fuzz -j$(JOBS)
	@./scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# Replays what is known: every fuzz target runs each of its committed seeds
# and regression inputs once. CI gates on this, not on fresh exploration.
fuzz-replay: deps
	$(call configure,fuzz)
	cmake --build --preset fuzz -j$(JOBS)
	@./scripts/fuzz.sh build/fuzz replay

format:
	@command -v clang-format > /dev/null || ./scripts/install-deps.sh --format
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
