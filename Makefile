# Development targets. On a fresh machine use scripts/test.sh and scripts/demo.sh, which install
# the Debian packages first.

R ?= R
RSCRIPT ?= Rscript
BUILD := build
RLIB := $(BUILD)/Rlib
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := Quavlen_$(VERSION).tar.gz
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all install tarball check rtest native-test test demo bench clean \
  reliability native-nomp tsan asan asan-rtest fuzz fuzz-long fuzz-merge valgrind-rtest load-test

all: install

# The package built from a clean copy, so the source tree keeps no objects. The build knits the
# vignette (knitr, rmarkdown and pandoc), with at most two threads as R CMD check runs it.
$(BUILD)/$(TARBALL): DESCRIPTION NAMESPACE configure cleanup $(shell find R src man inst tests demo vignettes -type f 2>/dev/null)
	mkdir -p $(BUILD)
	cd $(BUILD) && OMP_THREAD_LIMIT=2 MAKEFLAGS=-j$(JOBS) $(R) CMD build --no-manual $(CURDIR)

tarball: $(BUILD)/$(TARBALL)

install: $(BUILD)/$(TARBALL)
	mkdir -p $(RLIB)
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-multiarch -l $(RLIB) $(BUILD)/$(TARBALL)

# R tests against the installed package, with at most two threads.
rtest: install
	OMP_THREAD_LIMIT=2 R_LIBS=$(abspath $(RLIB)) $(RSCRIPT) -e \
	  'res <- tinytest::run_test_dir("inst/tinytest", verbose = 1); print(res); if (!all(as.logical(res))) quit(status = 1)'

# R CMD check of the tarball: code, documentation, examples and the R tests.
check: $(BUILD)/$(TARBALL)
	cd $(BUILD) && OMP_THREAD_LIMIT=2 _R_CHECK_FORCE_SUGGESTS_=false \
	  $(R) CMD check --no-manual $(TARBALL)
	@echo "R tests under R CMD check:"; \
	  grep -h -E "^All ok|FAILED|results" $(BUILD)/Quavlen.Rcheck/tests/tinytest.Rout | tail -n 3 || true
	@if grep -q "^Status: .*\(WARNING\|ERROR\)" $(BUILD)/Quavlen.Rcheck/00check.log; then \
	  echo "R CMD check reported warnings or errors"; exit 1; fi

native-test:
	cmake -S native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/native -j$(JOBS)
	cd $(BUILD)/native && ctest --output-on-failure -j$(JOBS)

test: check native-test reliability

# Reliability jobs (scripts/reliability.sh): each builds in a directory of its own under build/.
reliability:
	JOBS=$(JOBS) bash scripts/reliability.sh
native-nomp:
	JOBS=$(JOBS) bash scripts/reliability.sh nomp
tsan:
	JOBS=$(JOBS) bash scripts/reliability.sh tsan
asan:
	JOBS=$(JOBS) bash scripts/reliability.sh asan
asan-rtest:
	JOBS=$(JOBS) bash scripts/reliability.sh asan-r
fuzz:
	JOBS=$(JOBS) bash scripts/reliability.sh fuzz
fuzz-long:
	JOBS=$(JOBS) bash scripts/reliability.sh fuzz-long
# Minimises native/fuzz/corpus in place (libFuzzer -merge=1), keeping the crash and seed inputs.
fuzz-merge:
	JOBS=$(JOBS) bash scripts/reliability.sh fuzz-merge

# valgrind (memcheck) over the R tests, and 10,000 calls of every routine in one R process.
valgrind-rtest: install
	R_LIBS=$(abspath $(RLIB)) bash scripts/valgrind-rtest.sh
load-test: install
	R_LIBS=$(abspath $(RLIB)) $(RSCRIPT) scripts/load-test.R

demo: install
	mkdir -p demo-output
	R_LIBS=$(abspath $(RLIB)) QUAVLEN_DEMO_DIR=$(abspath demo-output) \
	  $(RSCRIPT) -e 'demo("tour", package = "Quavlen", ask = FALSE, echo = FALSE)'

bench: install
	cmake -S native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/native -j$(JOBS) --target quavlen_bench
	$(BUILD)/native/quavlen_bench $(BENCH_ARGS)
	for f in native/bench/*.R; do [ -f "$$f" ] && R_LIBS=$(abspath $(RLIB)) $(RSCRIPT) "$$f"; done

clean:
	rm -rf $(BUILD) demo-output
	./cleanup
