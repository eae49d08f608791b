#!/usr/bin/env bash
# Installs what building, testing and benchmarking varnel needs, from
# Debian's packages. Idempotent: does nothing when all is there.
set -euo pipefail

debs=(make r-base-dev r-cran-rcpp r-cran-rcppparallel r-cran-testthat r-cran-bench libtbb-dev
      r-cran-mvtnorm r-cran-progressr r-cran-future r-cran-future.apply
      r-cran-parallelly r-cran-withr r-cran-roxygen2 r-cran-sitmo
      r-cran-knitr r-cran-rmarkdown pandoc qpdf)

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
