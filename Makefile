# Quolva. `make demo` runs the daemon against the local sandbox exchange; `make test`
# installs what is missing, builds with warnings as errors and runs every test layer,
# then the unit and integration layers again under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer.
#
# `make demo TLS=1` runs the same over verified TLS (https://, wss://), as against the
# exchange.
#
# `make` / `make build` only build (nothing is installed: run
# scripts/install-deps.sh once, or `make deps`); `make check` builds and runs the fast
# unit layer; `make release` builds an optimised daemon, its update helper, the
# launcher and the sandbox in build-release/.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build check test sanitizers release bench demo armel deb clean

all: build

deps:
	@scripts/install-deps.sh
	@npm ci --prefix tests --no-audit --no-fund --loglevel=error

build:
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

check: build
	@cd $(BUILD_DIR) && ctest -L unit -j $(JOBS) --output-on-failure --no-tests=error

test: deps
	@$(MAKE) --no-print-directory build \
	  CMAKE_FLAGS="$(CMAKE_FLAGS) -DBUILD_TESTING=ON -DQUOLVA_BUILD_BENCHMARKS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON"
	@echo "test: built at $$(date +%T)"
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300 --no-tests=error
	@echo "test: tested at $$(date +%T)"
	@$(MAKE) --no-print-directory sanitizers

# The unit and integration layers under each sanitizer; a report fails the run. Their
# peer is the sandbox of the normal build.
sanitizers:
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quolva-sandbox
	@scripts/sanitize.sh thread build-tsan $(BUILD_DIR)/tools/sandbox/quolva-sandbox
	@echo "test: thread sanitizer done at $$(date +%T)"
	@scripts/sanitize.sh address build-asan $(BUILD_DIR)/tools/sandbox/quolva-sandbox
	@echo "test: address sanitizer done at $$(date +%T)"

# A cross-build for 32-bit ARM boxes (Debian armel), its tests under qemu-arm.
armel: deps
	@scripts/armel.sh build-armel

# Debian packages for amd64 and armel in dist/, checked with lintian when it is there.
deb: deps
	@$(MAKE) --no-print-directory release
	@scripts/armel.sh build-armel --programs
	@scripts/make-deb.sh amd64 build-release dist
	@scripts/make-deb.sh armel build-armel dist
	@if command -v lintian >/dev/null; then lintian --tag-display-limit 0 dist/*.deb || true; fi

release:
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_FLAGS) > /dev/null
	@cmake --build build-release -j $(JOBS) --target quolva quolva-update quolva-launcher quolva-sandbox

bench: deps
	@$(MAKE) --no-print-directory build CMAKE_FLAGS="$(CMAKE_FLAGS) -DQUOLVA_BUILD_BENCHMARKS=ON"
	@scripts/bench.sh $(BUILD_DIR)

demo: deps build
	@scripts/demo.sh $(BUILD_DIR) $(if $(TLS),--tls)

clean:
	rm -rf $(BUILD_DIR) build-tsan build-asan build-release build-armel dist demo
