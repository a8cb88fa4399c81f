# make run   installs missing packages, builds, runs with the config in ./dev/
# make test  installs missing packages, builds, runs every test
BUILD ?= build
BIN := $(BUILD)/tarnquill

.PHONY: all deps build run test unit system bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -Wno-dev >/dev/null
	@cmake --build $(BUILD)

run: build
	@scripts/dev-setup.sh $(BIN) dev
	@echo "run: https://127.0.0.1:8443 (self-signed certificate); log in dev/TARNQUILL.jsonl; Ctrl-C stops"
	@exec $(BIN) -config dev/config.json

test: build
	@scripts/run-tests.sh $(BUILD)

unit: build
	@cd $(BUILD) && ctest --output-on-failure -j2

system: build
	@TARNQUILL_BIN=$(abspath $(BIN)) node --test tests/system/*.test.mjs

bench: build
	@for b in $(BUILD)/*_bench; do $$b; done
	@bench/api_load.sh $(BUILD)

clean:
	rm -rf $(BUILD)
