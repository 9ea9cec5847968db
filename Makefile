# The two set-up commands of the README: `make demo` and `make test`. Each installs what is
# missing (scripts/setup.sh), configures and builds before it runs. Configuring leaves out CMake's
# status chatter but shows every warning and error, such as why KivTray cannot be built.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build demo tray test test-sanitize package clean

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) --log-level=NOTICE
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)

# KivTray against a private kiv-server on loopback (needs a desktop session).
tray: build
	./scripts/tray.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer; only their
# executables are built.
test-sanitize: setup
	cmake -S . -B $(BUILD)-asan -DKIV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug --log-level=NOTICE
	cmake --build $(BUILD)-asan -j $(JOBS) --target unit_tests
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) -L unit

# Debian packages kiv, kiv-tray and kiv-server for /usr, in build-package/, built with the
# hardening Debian builds its packages with.
PACKAGE_CXXFLAGS ?= -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection
PACKAGE_LDFLAGS ?= -Wl,-z,relro -Wl,-z,now
package: setup
	cmake -S . -B build-package -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(PACKAGE_CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(PACKAGE_LDFLAGS)" \
	  $(CMAKE_FLAGS) --log-level=NOTICE
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack

clean:
	rm -rf $(BUILD) $(BUILD)-asan build-package
