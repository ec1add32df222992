#!/usr/bin/env bash
# Installs the Debian packages the tests need when they are missing.
set -euo pipefail
need=()
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v chromium >/dev/null 2>&1 || need+=(chromium)
# The docs build runs with pandoc on PATH, as many data-science machines have it, so
# that `make test-docs` proves no page reaches it through the notebook plugin.
command -v pandoc >/dev/null 2>&1 || need+=(pandoc)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi
