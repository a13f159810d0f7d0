# The two commands a newcomer needs: `make test` and `make run`.
BUILD ?= build
SAN_BUILD ?= build-san
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build build-san build-fuzz build-tsan test run bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-san: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)

# The libFuzzer targets, built with clang.
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# The graphics engine's worker-thread tests under ThreadSanitizer (a small
# build of the engine alone, tests/tsan).
build-tsan: deps
	cmake -S tests/tsan -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)

# Every test, in the normal build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then each fuzz target for a few seconds, then
# the worker-thread tests under ThreadSanitizer.
test: build build-san build-fuzz build-tsan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Runs the core in RetroArch: `make run BIOS=path/to/70004.bin DISC=game.cue`,
# or without BIOS on the project's own test boot ROM. Without a display
# RetroArch runs headless for FRAMES frames and saves a screenshot.
# RetroArch reads the core's info file from a copy in the run folder (it
# writes its cache of core infos beside it), and only for a core it finds in
# its cores folder, here the build folder: without the info it names the
# core by its file name and refuses netplay.
BIOS ?=
DISC ?=
FRAMES ?= 600
RUN_DIR = $(abspath $(BUILD))/run
run: build
	@set -e; core="$(abspath $(BUILD))/kestrum_libretro.so"; \
	bios="$(BIOS)"; [ -n "$$bios" ] || bios="$(abspath $(BUILD))/guest/testrom.bin"; \
	bios="$$(realpath "$$bios")"; \
	mkdir -p "$(RUN_DIR)/system" "$(RUN_DIR)/saves" "$(RUN_DIR)/screenshots" "$(RUN_DIR)/home" "$(RUN_DIR)/info"; \
	cp "$(CURDIR)/kestrum_libretro.info" "$(RUN_DIR)/info/"; \
	cfg="$(RUN_DIR)/retroarch.cfg"; \
	{ echo 'system_directory = "$(RUN_DIR)/system"'; \
	  echo 'libretro_directory = "$(abspath $(BUILD))"'; \
	  echo 'libretro_info_path = "$(RUN_DIR)/info"'; \
	  echo 'savefile_directory = "$(RUN_DIR)/saves"'; \
	  echo 'savestate_directory = "$(RUN_DIR)/saves"'; \
	  echo 'screenshot_directory = "$(RUN_DIR)/screenshots"'; \
	  echo 'core_options_path = "$(RUN_DIR)/core-options.cfg"'; \
	  echo 'global_core_options = "true"'; \
	  echo 'config_save_on_exit = "false"'; \
	  echo 'gamemode_enable = "false"'; } > "$$cfg"; \
	set --; [ -z "$(DISC)" ] || set -- "$$(realpath "$(DISC)")"; \
	echo "Core: $$core"; echo "Boot ROM: $$bios"; echo "Disc: $${1:-none (the console's menu)}"; \
	if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  { echo 'video_driver = "null"'; echo 'audio_driver = "null"'; \
	    echo 'input_driver = "null"'; echo 'menu_driver = "null"'; } >> "$$cfg"; \
	  shot="$(RUN_DIR)/screenshots/kestrum-$$(date +%Y%m%d-%H%M%S).png"; \
	  echo "No display: running headless for $(FRAMES) frames"; \
	  cd "$(RUN_DIR)" && HOME="$(RUN_DIR)/home" KESTRUM_BIOS="$$bios" dbus-run-session -- \
	    retroarch -c "$$cfg" -L "$$core" "$$@" --max-frames=$(FRAMES) --max-frames-ss \
	    --max-frames-ss-path="$$shot" || true; \
	  if [ -f "$$shot" ]; then echo "Screenshot: $$shot"; \
	  else echo "No screenshot: RetroArch did not run the core (see its messages above)"; exit 1; fi; \
	else \
	  cd "$(RUN_DIR)" && KESTRUM_BIOS="$$bios" retroarch -c "$$cfg" -L "$$core" "$$@"; \
	  echo "Screenshots (F8 in RetroArch): $(RUN_DIR)/screenshots"; \
	fi

# Every benchmark in the build runs, also after one has failed; the target
# then fails, naming each benchmark that exited non-zero.
bench: build
	@ran=0; failed=""; \
	for b in $(BUILD)/bench/bench_*; do \
	  [ -f "$$b" ] && [ -x "$$b" ] || continue; \
	  ran=$$((ran + 1)); \
	  "$$b" || failed="$$failed $$(basename "$$b")"; \
	done; \
	if [ $$ran -eq 0 ]; then echo "make bench: no benchmark in $(BUILD)/bench" >&2; exit 1; fi; \
	if [ -n "$$failed" ]; then echo "make bench: failed:$$failed" >&2; exit 1; fi; \
	echo "make bench: all $$ran benchmarks ran"

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
