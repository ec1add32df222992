#!/usr/bin/env bash
# Runs the Python tests against the AddressSanitizer/UBSan build of the module,
# after proving with the canary that an out-of-bounds read is reported.
set -uo pipefail
# $1 is the sanitizer build's folder: orvanta._engine in python/, _orvanta in fixed/bindings/.
build=$1
python=$2
# The C++ runtime is preloaded too: the interpreter does not load it, and the
# sanitizer must find it at start-up to intercept exceptions.
asan="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
# The package runs from its sources with the sanitizer build of its engine beside
# them, and the fixed module beside the package, so that orvanta._engine is
# checked as well as _orvanta.
root=$(cd "$(dirname "$0")/.." && pwd)
overlay=$(mktemp -d)
trap 'rm -rf "$overlay"' EXIT
cp -r "$root/python/orvanta" "$overlay/orvanta"
cp "$build"/python/_engine*.so "$overlay/orvanta/"
cp "$build"/fixed/bindings/_orvanta*.so "$overlay/"
mkdir -p "$overlay/orvanta/_vendor"
cp "$root"/third_party/echarts-5.4.3/* "$overlay/orvanta/_vendor/"
export PYTHONPATH=$overlay
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

out=$(ORVANTA_CANARY=1 LD_PRELOAD="$asan" "$python" -c "import _orvanta" 2>&1)
if ! grep -q "heap-buffer-overflow" <<<"$out"; then
  echo "sanitizer canary: the out-of-bounds read was not reported; the sanitizer run proves nothing"
  echo "$out" | tail -5
  exit 1
fi
echo "sanitizer canary: out-of-bounds read reported"
engine=$(LD_PRELOAD="$asan" "$python" -c "import orvanta._engine as e; print(e.__file__)" 2>/dev/null)
if [[ "$engine" != "$overlay"/* ]]; then
  echo "sanitizer run: orvanta._engine was loaded from '$engine', not from the sanitizer build"
  exit 1
fi

# The browser tier and the notebook drive other programs; the sanitizer runtime
# stays out of them.
# Response-time and memory-size checks measure the optimised build, not this
# one; the type-stub check needs no second run. The fork from a signal handler
# in the middle of training runs in the optimised build's main run and in every
# interpreter of the matrix: under the sanitizers its child may train all rows
# itself beside the parent, with no bound on the time that takes on a busy
# machine (it has passed the 300 s the test allows in some runs, not others).
# The package runs from the overlay here, not from the installed distribution, so the
# packaging checks (which the main run and the matrix make) do not apply.
LD_PRELOAD="$asan" "$python" -m pytest -q -p no:cacheprovider tests fixed/tests \
  --ignore=fixed/tests/test_fixed_browser.py --ignore=tests/test_notebook.py --ignore=fixed/tests/test_fixed_notebook.py \
  --ignore=tests/test_charts_browser.py --ignore=tests/test_docs_site.py --ignore=tests/test_uplift_notebook.py \
  --ignore=tests/test_packaging.py \
  -k "not ctrl_c and not stubtest and not in_place and not does_not_copy and not huge and not forked_by_a_signal_handler" "${@:3}"
