#!/usr/bin/env bash
# Installs what building, testing and benchmarking varnel needs, from
# Debian's packages. Idempotent: does nothing when all is there.
set -euo pipefail

debs=(make clang-format r-base-dev r-cran-rcpp r-cran-rcppparallel r-cran-testthat r-cran-bench libtbb-dev
      r-cran-mvtnorm r-cran-progressr r-cran-future r-cran-future.apply
      r-cran-parallelly r-cran-withr r-cran-roxygen2 r-cran-sitmo r-cran-bh
      r-cran-knitr r-cran-rmarkdown pandoc qpdf r-cran-shiny r-cran-callr r-cran-rpact
      r-cran-batchtools r-cran-future.batchtools r-cran-igraph r-cran-ggplot2)
# `tools/setup.sh --browser` adds what the browser tests need: Chromium,
# and chromote (from CRAN, into .lib-browser/) with what it builds on.
browser=no
if [ "${1:-}" = "--browser" ]; then
  browser=yes
  debs+=(chromium r-cran-curl r-cran-zip r-cran-processx r-cran-later r-cran-promises libssl-dev)
fi

missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$browser" = yes ]; then
  # Debian's rlang is older than chromote needs: the newer one goes into
  # .lib-browser/ with chromote, used by the browser tests' driver only.
  lib="$(cd "$(dirname "$0")/.." && pwd)/.lib-browser"
  mkdir -p "$lib"
  # The repositories are those R is configured with (the `repos` option);
  # when none is set, the first CRAN mirror of R's own mirror list.
  Rscript -e 'lib <- commandArgs(TRUE)[1]; .libPaths(c(lib, .libPaths()))
    if (!requireNamespace("chromote", lib.loc = lib, quietly = TRUE)) {
      repos <- getOption("repos")
      if (is.null(repos) || is.na(repos["CRAN"]) || repos["CRAN"] == "@CRAN@") {
        utils::chooseCRANmirror(graphics = FALSE, ind = 1, local.only = TRUE)
      }
      install.packages(c("rlang", "AsioHeaders", "websocket", "chromote"), lib = lib, quiet = TRUE)
    }
    if (!requireNamespace("chromote", lib.loc = lib, quietly = TRUE)) stop("chromote did not install")' "$lib"
fi
