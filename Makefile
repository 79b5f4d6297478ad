# The two everyday commands: `make run` and `make test`.
SHELL := /bin/bash
.DEFAULT_GOAL := help

.PHONY: help deps build release run test test-quick asan tsan clean

help:
	@echo "make run    - install what is missing, build the release helper and start it without a tray"
	@echo "make test   - install what is missing, build and run every test (sanitizer runs included)"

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

clean:
	rm -rf build dist
