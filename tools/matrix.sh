#!/usr/bin/env bash
# Runs the test suite with one built wheel on every CPython the machine has
# (3.9, 3.11, 3.12, 3.13), with NumPy 1.26 and with the newest NumPy 2.x
# wherever each installs as a binary wheel.
set -euo pipefail
wheel=$(ls "$1"/*.whl)
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
status=0
ran=0
for minor in 3.9 3.11 3.12 3.13; do
  python=$(ls -d "$root"/versions/$minor.*/bin/python$minor 2>/dev/null | sort -V | tail -1 || true)
  if [ -z "$python" ]; then
    echo "matrix: CPython $minor is not installed here; skipped"
    continue
  fi
  for numpy in "numpy==1.26.*" "numpy>=2"; do
    # Python 3.11 with the newest NumPy is the main test run.
    [ "$minor" = 3.11 ] && [ "$numpy" = "numpy>=2" ] && continue
    env=.venv-matrix/$minor-${numpy//[^0-9a-z.]/}
    if [ ! -f "$env/.ready" ]; then
      rm -rf "$env"
      "$python" -m venv "$env"
      "$env/bin/python" -m pip install -q --upgrade pip
      if ! "$env/bin/python" -m pip install -q --only-binary numpy "$numpy" -r requirements-test.txt; then
        echo "matrix: $numpy does not install on CPython $minor; skipped"
        rm -rf "$env"
        continue
      fi
      touch "$env/.ready"
    fi
    "$env/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
    echo "matrix: CPython $minor with $("$env/bin/python" -c 'import numpy; print("NumPy", numpy.__version__)')"
    # The charts' browser tier draws the same pages whatever the interpreter: it runs once, in the main run.
    if ! "$env/bin/python" -m pytest -q -p no:cacheprovider tests \
        --ignore=tests/test_charts_browser.py --ignore=tests/test_docs_site.py; then
      status=1
    fi
    ran=$((ran + 1))
  done
done
echo "matrix: $ran combinations run"
exit $status
