# Set-up, build, demo, tests and benchmarks. Every target installs what it needs.
PYTHON ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
PY_NP1 := $(VENV_NP1)/bin/python
WHEEL_DIR := dist
CXX_BUILD := build/cxx-tests

.PHONY: demo test test-python test-cxx test-matrix test-sanitize test-tsan wheel venv system-deps clean bench

demo: $(VENV)/.demo-ready
	$(PY) examples/quickstart.py

$(VENV)/.demo-ready:
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q .
	touch $@

venv: $(VENV)/.test-ready

$(VENV)/.test-ready: requirements-test.txt requirements-notebook.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-test.txt -r requirements-notebook.txt
	touch $@

system-deps:
	@bash tools/system-deps.sh

wheel: venv
	rm -rf $(WHEEL_DIR)
	mkdir -p build
	ORVANTA_WERROR=$${CI:+ON} $(PY) -m pip wheel -q --no-deps -w $(WHEEL_DIR) .
	$(PY) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl
	$(VENV)/bin/abi3audit --strict --report $(WHEEL_DIR)/*.whl > build/abi3audit.json || \
		{ cat build/abi3audit.json; exit 1; }

test-cxx: system-deps
	cmake -S . -B $(CXX_BUILD) -DORVANTA_BUILD_TESTS=ON -DORVANTA_BUILD_MODULE=OFF \
		-DORVANTA_WERROR=$${CI:+ON} -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(CXX_BUILD) -j 2
	$(CXX_BUILD)/core/tests/core_tests

test-python: wheel system-deps
	ORVANTA_NOTEBOOK_REQUIRED=1 $(PY) -m pytest -q tests

# The same wheel on every CPython here, with NumPy 1.26 and the newest 2.x.
test-matrix: wheel system-deps
	bash tools/matrix.sh $(WHEEL_DIR)

ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan

# The module built with AddressSanitizer and UBSan, the whole Python suite run on it.
test-sanitize: venv
	cmake -S . -B $(ASAN_BUILD) -DORVANTA_SANITIZE=ON -DPython_EXECUTABLE=$(abspath $(PY)) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(ASAN_BUILD) -j 2
	bash tools/sanitize.sh $(ASAN_BUILD)/python $(PY)

# ThreadSanitizer on the pool and forest unit tests (fork is outside its model).
test-tsan: system-deps
	cmake -S . -B $(TSAN_BUILD) -DORVANTA_BUILD_TESTS=ON -DORVANTA_BUILD_MODULE=OFF \
		-DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(TSAN_BUILD) -j 2
	# This sanitizer needs a fixed address-space layout on current kernels.
	TSAN_OPTIONS=halt_on_error=1 setarch $$(uname -m) -R $(TSAN_BUILD)/core/tests/core_tests --gtest_filter='-*Fork*'

test: test-cxx test-python test-matrix test-sanitize test-tsan

# Benchmarks in an environment of their own, with the libraries users would
# pick instead; results go to bench/results/.
VENV_BENCH := .venv-bench
$(VENV_BENCH)/.ready: requirements-bench.txt
	$(PYTHON) -m venv $(VENV_BENCH)
	$(VENV_BENCH)/bin/python -m pip install -q --upgrade pip
	$(VENV_BENCH)/bin/python -m pip install -q -r requirements-bench.txt
	touch $@

bench: $(VENV_BENCH)/.ready
	$(VENV_BENCH)/bin/python -m pip install -q --force-reinstall --no-deps .
	$(VENV_BENCH)/bin/python bench/train.py
	$(VENV_BENCH)/bin/python bench/compare.py
	$(VENV_BENCH)/bin/python bench/causal_forest.py
	$(VENV_BENCH)/bin/python bench/coverage_study.py
	$(VENV_BENCH)/bin/python bench/dask_scaling.py

clean:
	rm -rf build dist $(VENV) .venv-matrix $(VENV_BENCH)
