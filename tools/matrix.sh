#!/usr/bin/env bash
# Runs the test suite, all but the slow tier, with one built wheel on every
# CPython the machine has (3.9, 3.11, 3.12, 3.13), with NumPy 1.26 and with
# the pinned NumPy 2.x wherever each installs as a binary wheel. Under CI
# (CI=true) an interpreter that is missing or ran nothing fails the run
# instead of being skipped.
set -euo pipefail
wheel=$(ls "$1"/*.whl)
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
constraints=$(pwd)/constraints.txt
# NumPy 1.26 is pinned here; the other pins still hold.
mkdir -p .venv-matrix
grep -v '^numpy==' "$constraints" > .venv-matrix/constraints-numpy1.txt || true
promised=(3.9 3.11 3.12 3.13)
status=0
ran=0
missed=()
for minor in "${promised[@]}"; do
  python=$(ls -d "$root"/versions/$minor.*/bin/python$minor 2>/dev/null | sort -V | tail -1 || true)
  if [ -z "$python" ]; then
    echo "matrix: CPython $minor is not installed here; skipped"
    missed+=("$minor")
    continue
  fi
  ran_here=0
  for numpy in "numpy==1.26.4" "numpy"; do
    # Python 3.11 with the pinned NumPy 2.x is the main test run.
    [ "$minor" = 3.11 ] && [ "$numpy" = "numpy" ] && continue
    if [ "$numpy" = "numpy" ]; then pins=$constraints; else pins=$(pwd)/.venv-matrix/constraints-numpy1.txt; fi
    env=.venv-matrix/$minor-${numpy//[^0-9a-z.]/}
    stamp=$(cat "$pins" requirements-matrix.txt | sha256sum | cut -c1-16)
    if [ "$(cat "$env/.ready" 2>/dev/null)" != "$stamp" ]; then
      rm -rf "$env"
      "$python" -m venv "$env"
      "$env/bin/python" -m pip install -q -c "$pins" --upgrade pip
      if ! "$env/bin/python" -m pip install -q -c "$pins" --only-binary numpy "$numpy" -r requirements-matrix.txt; then
        echo "matrix: $numpy does not install on CPython $minor; skipped"
        rm -rf "$env"
        continue
      fi
      echo "$stamp" > "$env/.ready"
    fi
    # A wheel built before the rename was installed as "orvanta": its record goes first.
    "$env/bin/python" -m pip uninstall -q -y orvanta
    "$env/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
    echo "matrix: CPython $minor with $("$env/bin/python" -c 'import numpy; print("NumPy", numpy.__version__)')"
    # The slow tier (large data, latency, notebook, pictures, stubtest) runs
    # once, in the main run: it checks nothing that varies by interpreter.
    if ! "$env/bin/python" -m pytest -q -p no:cacheprovider -m "not slow" tests fixed/tests; then
      status=1
    fi
    ran=$((ran + 1))
    ran_here=$((ran_here + 1))
  done
  # 3.11 runs only NumPy 1.26 here; the main run covers it with 2.x.
  [ "$ran_here" -gt 0 ] || missed+=("$minor")
done
echo "matrix: $ran combinations run"
if [ "${CI:-}" = true ]; then
  if [ "$ran" -eq 0 ]; then
    echo "matrix: no combination ran under CI"
    status=1
  fi
  if [ ${#missed[@]} -gt 0 ]; then
    echo "matrix: CPython ${missed[*]} promised but not tested under CI"
    status=1
  fi
fi
exit $status
