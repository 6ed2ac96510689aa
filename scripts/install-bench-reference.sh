#!/usr/bin/env bash
# Installs the reference scanner of the end-to-end benchmark: Debian's
# clamav-daemon (clamd) and clamdscan. The benchmark writes its own
# one-signature database and configuration, so nothing is downloaded at run
# time and no service needs to run; it skips the comparison when they are
# absent. Not part of scripts/install-deps.sh: building and testing never
# need them.
set -euo pipefail
if command -v clamd >/dev/null && command -v clamdscan >/dev/null; then
  echo "clamd and clamdscan are installed"
  exit 0
fi
sudo=()
if [ "$(id -u)" != 0 ]; then sudo=(sudo); fi
# Installing must not start the packages' own services.
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends clamav-daemon clamdscan
