# Developer entry points. `make test` and `make demo` work on a fresh
# Debian machine: they install the system dependencies first.

R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := varnel_$(VERSION).tar.gz

export R_LIBS := $(LIB)

.PHONY: setup install document test browser-test demo bench check format-check sanitize valgrind slurm-test clean

setup:
	bash tools/setup.sh

install: setup
	mkdir -p $(LIB)
	$(R) CMD INSTALL --no-test-load --library=$(LIB) . >$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }

# Regenerates man/ and NAMESPACE from the roxygen comments in R/.
document: install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'
	$(MAKE) install

test: install
	$(RSCRIPT) tools/run-tests.R

# Drives the designer app in headless Chromium (tests/browser/run.R); its
# last line reads "N passed, N failed". Screenshots go to browser-output/.
browser-test: install
	bash tools/setup.sh --browser
	R_LIBS=$(CURDIR)/.lib-browser:$(LIB) timeout 900 $(RSCRIPT) tests/browser/run.R

demo: install
	$(RSCRIPT) tools/demo.R

bench: install
	$(RSCRIPT) bench/bench.R

# The layout of src/ against src/.clang-format (clang-format changes
# nothing), and src/varnel.h, which sets the floating-point pragma, as the
# first header of every source.
format-check: setup
	cd src && clang-format --dry-run -Werror *.cpp *.h
	@for f in src/*.cpp; do \
	  first=$$(grep -m1 '^#include' $$f); \
	  if [ "$$first" != '#include "varnel.h"' ]; then echo "$$f: the first header must be varnel.h"; exit 1; fi; \
	done
	@echo "format-check: src/ is formatted, varnel.h first in every source"

check: setup format-check
	rm -rf check && mkdir -p check
	cd check && $(R) CMD build --no-manual .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual $(TARBALL)

# The test suite and a long fuzzing run against a build with AddressSanitizer
# and UndefinedBehaviorSanitizer; any report aborts R and fails the target.
SAN_LIB   := $(CURDIR)/.lib-sanitize
SAN_FLAGS := -fsanitize=address,undefined,float-cast-overflow \
             -fno-sanitize-recover=undefined,float-cast-overflow \
             -fno-omit-frame-pointer -ffp-contract=off
LIBASAN   := $(shell gcc -print-file-name=libasan.so 2>/dev/null)
sanitize: setup
	mkdir -p $(SAN_LIB)
	printf 'CXXFLAGS = -g -O1 %s\nLDFLAGS = -fsanitize=address,undefined,float-cast-overflow\n' '$(SAN_FLAGS)' > $(SAN_LIB)/Makevars
	VARNEL_KEEP_DEBUG=1 R_MAKEVARS_USER=$(SAN_LIB)/Makevars $(R) CMD INSTALL --preclean --no-test-load \
	  --library=$(SAN_LIB) . >$(SAN_LIB)/install.log 2>&1 || { cat $(SAN_LIB)/install.log; exit 1; }
	rm -f src/*.o src/*.so
	R_LIBS=$(SAN_LIB) LD_PRELOAD=$(LIBASAN) \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:detect_odr_violation=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  VARNEL_FUZZ_CALLS=$${VARNEL_FUZZ_CALLS:-20000} VARNEL_SKIP_WORKERS=1 \
	  $(RSCRIPT) tools/run-tests.R

# The test suite under valgrind's memcheck; any invalid read or write, or a
# decision on uninitialised memory, fails the target.
valgrind: install
	VARNEL_FUZZ_CALLS=$${VARNEL_FUZZ_CALLS:-600} $(R) --vanilla --no-echo -d \
	  "valgrind --error-exitcode=1 --quiet" \
	  -f tools/run-tests.R

# power_grid() on a one-node Slurm cluster started on this machine
# (tools/slurm.sh, as root), through future.batchtools and the package's
# template; the cluster is stopped afterwards whatever happens.
slurm-test: install
	bash tests/slurm/run.sh

clean:
	rm -rf $(LIB) $(SAN_LIB) check src/*.o src/*.so
