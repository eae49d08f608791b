# Developer entry points. `make test` and `make demo` work on a fresh
# Debian machine: they install the system dependencies first.

R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := varnel_$(VERSION).tar.gz

export R_LIBS := $(LIB)

.PHONY: setup install test demo bench check clean

setup:
	bash tools/setup.sh

install: setup
	mkdir -p $(LIB)
	$(R) CMD INSTALL --no-test-load --library=$(LIB) . >$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) tools/demo.R

bench: install
	$(RSCRIPT) bench/bench.R

check: setup
	rm -rf check && mkdir -p check
	cd check && $(R) CMD build --no-manual .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(TARBALL)

clean:
	rm -rf $(LIB) check src/*.o src/*.so
