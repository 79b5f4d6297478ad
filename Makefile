# The two everyday commands: `make run` and `make test`.
SHELL := /bin/bash
.DEFAULT_GOAL := help

.PHONY: help deps build release run test test-quick asan tsan clean windows

help:
	@echo "make run    - install what is missing, build the release helper and start it without a tray"
	@echo "make test   - install what is missing, build and run every test (sanitizer runs included)"
	@echo "make windows - cross-build the Windows executable and its installer into dist/"

deps:
	@bash scripts/install-deps.sh

release: deps
	cmake --preset linux-release >/dev/null
	cmake --build --preset linux-release --target tallwyn-link

build: deps
	cmake --preset linux-debug >/dev/null
	cmake --build --preset linux-debug

run: release
	./build/linux-release/app/tallwyn-link -no-tray

test: deps
	@bash scripts/run-tests.sh

# One group only: make test-group GROUP=unit (names: scripts/test-groups/*.sh).
test-group: deps
	@bash scripts/run-tests.sh $(GROUP)

# The Windows product: a static, windowed executable cross-built with mingw-w64, and its
# per-user installer (NSIS). Give WINTUN_DLL=path/to/wintun.dll to carry the driver
# library in it.
windows: deps
	cmake --preset windows-release -DTALLWYN_WINTUN_DLL=$(if $(WINTUN_DLL),$(abspath $(WINTUN_DLL))) >/dev/null
	cmake --build --preset windows-release --target tallwyn-link setup
	mkdir -p dist
	cp build/windows-release/app/tallwyn-link.exe dist/tallwyn-link.exe
	cp build/windows-release/installer/tallwyn-link-setup.exe dist/tallwyn-link-setup.exe
	@ls -l dist/tallwyn-link.exe dist/tallwyn-link-setup.exe

clean:
	rm -rf build dist
