# Set-up, build, demo, tests and benchmarks. Every target installs what it needs.
PYTHON ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
PY_NP1 := $(VENV_NP1)/bin/python
WHEEL_DIR := dist
CXX_BUILD := build/cxx-tests
# Every pip install resolves against these pins (pip freeze of a working set-up);
# PIP_CONSTRAINT reaches the isolated environment that builds the wheel too.
CONSTRAINTS := $(abspath constraints.txt)
PIP_INSTALL = -m pip install -q -c $(CONSTRAINTS)
PIP_BUILD = PIP_CONSTRAINT=$(CONSTRAINTS) $(PY) -m pip
# Builds before the rename installed the same files as "orvanta" (the index's name
# for another project); that record goes first, or both would claim orvanta/.
OLD_DIST := orvanta
# What goes into the wheel: a change to any of these rebuilds it.
WHEEL_SOURCES := CMakeLists.txt pyproject.toml README.md \
	$(shell find core/CMakeLists.txt core/src python fixed/CMakeLists.txt fixed/core fixed/bindings \
		-type f ! -name '*.pyc' 2>/dev/null)
# Both suites: the orvanta package's and the fixed module's.
PY_TESTS := tests fixed/tests

.PHONY: demo check lint test test-python test-cxx test-matrix test-sanitize test-tsan test-docs docs wheel venv system-deps clean bench

demo: $(VENV)/.demo-ready
	$(PY) examples/quickstart.py

# The demo reads a pandas DataFrame, as most analyses start from one.
$(VENV)/.demo-ready: $(WHEEL_SOURCES) $(CONSTRAINTS)
	[ -x $(PY) ] || $(PYTHON) -m venv $(VENV)
	$(PY) $(PIP_INSTALL) --upgrade pip
	$(PY) -m pip uninstall -q -y $(OLD_DIST)
	$(PIP_BUILD) install -q -c $(CONSTRAINTS) ".[pandas]"
	touch $@

venv: $(VENV)/.test-ready

$(VENV)/.test-ready: requirements-test.txt requirements-notebook.txt $(CONSTRAINTS)
	[ -x $(PY) ] || $(PYTHON) -m venv $(VENV)
	$(PY) $(PIP_INSTALL) --upgrade pip
	$(PY) $(PIP_INSTALL) -r requirements-test.txt -r requirements-notebook.txt
	touch $@

system-deps:
	@bash tools/system-deps.sh

# The full gate always rebuilds the wheel; `check` only after a source change.
wheel: venv
	rm -f $(VENV)/.wheel-installed
	$(MAKE) --no-print-directory $(VENV)/.wheel-installed

$(VENV)/.wheel-installed: $(VENV)/.test-ready $(WHEEL_SOURCES)
	rm -rf $(WHEEL_DIR)
	mkdir -p build
	ORVANTA_WERROR=$${CI:+ON} $(PIP_BUILD) wheel -q --no-deps -w $(WHEEL_DIR) .
	$(PY) -m pip uninstall -q -y $(OLD_DIST)
	$(PY) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/*.whl
	$(VENV)/bin/abi3audit --strict --report $(WHEEL_DIR)/*.whl > build/abi3audit.json || \
		{ cat build/abi3audit.json; exit 1; }
	touch $@

# The inner loop, about a minute: the linters, the C++ unit tests and every Python test
# not marked slow, on an incremental build. `make test` is the full gate.
check: lint test-cxx $(VENV)/.wheel-installed
	$(PY) -m pytest -q -m "not slow" $(PY_TESTS)

# Lint and layout: ruff (ruff.toml), clang-format (.clang-format), mypy over the package.
LINT_PY := python tests bench tools examples
LINT_CXX = $(shell find core fixed python/src -name '*.cpp' -o -name '*.hpp' 2>/dev/null)
lint: $(VENV)/.test-ready
	$(VENV)/bin/ruff check $(LINT_PY)
	$(VENV)/bin/ruff format --check $(LINT_PY)
	$(VENV)/bin/clang-format --dry-run -Werror $(LINT_CXX)
	$(PY) -m mypy -p orvanta

test-cxx: system-deps
	cmake -S . -B $(CXX_BUILD) -DORVANTA_BUILD_TESTS=ON -DORVANTA_BUILD_MODULE=OFF \
		-DORVANTA_WERROR=$${CI:+ON} -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(CXX_BUILD) -j 2
	$(CXX_BUILD)/core/tests/core_tests
	$(CXX_BUILD)/fixed/tests/fixed_tests

test-python: wheel system-deps
	ORVANTA_NOTEBOOK_REQUIRED=1 $(PY) -m pytest -q $(PY_TESTS)

# The same wheel on every CPython here, with NumPy 1.26 and the pinned 2.x
# (the tests not marked slow; the main run above has them all).
test-matrix: wheel system-deps
	bash tools/matrix.sh $(WHEEL_DIR)

ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan

# The module built with AddressSanitizer and UBSan, the whole Python suite run on it.
test-sanitize: venv
	cmake -S . -B $(ASAN_BUILD) -DORVANTA_SANITIZE=ON -DPython_EXECUTABLE=$(abspath $(PY)) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(ASAN_BUILD) -j 2
	bash tools/sanitize.sh $(ASAN_BUILD) $(PY)

# ThreadSanitizer on the pool and forest unit tests (fork is outside its model).
test-tsan: system-deps
	cmake -S . -B $(TSAN_BUILD) -DORVANTA_BUILD_TESTS=ON -DORVANTA_BUILD_MODULE=OFF \
		-DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(TSAN_BUILD) -j 2
	# This sanitizer needs a fixed address-space layout on current kernels.
	TSAN_OPTIONS=halt_on_error=1 setarch $$(uname -m) -R $(TSAN_BUILD)/core/tests/core_tests --gtest_filter='-*Fork*'
	TSAN_OPTIONS=halt_on_error=1 setarch $$(uname -m) -R $(TSAN_BUILD)/fixed/tests/fixed_tests --gtest_filter='-*Fork*'

# The documentation site: built from the installed wheel (its charts use the
# wheel's ECharts copy) and the docstrings in python/.
SITE := build/site
MKDOCS_FLAGS ?=
$(VENV)/.docs-ready: requirements-docs.txt $(VENV)/.test-ready $(CONSTRAINTS)
	$(PY) $(PIP_INSTALL) -r requirements-docs.txt
	touch $@

# The build is bounded, and says why when it stops: a page that reached pandoc through the
# notebook plugin (pandoc on PATH, as on many data-science machines) would take hours.
DOCS_TIMEOUT ?= 300
docs: wheel $(VENV)/.docs-ready
	@start=$$(date +%s); \
	NO_MKDOCS_2_WARNING=1 timeout $(DOCS_TIMEOUT) $(PY) -m mkdocs build $(MKDOCS_FLAGS) -d $(SITE); rc=$$?; \
	if [ $$rc -eq 124 ]; then \
		echo "mkdocs build stopped after $(DOCS_TIMEOUT) s: is a Markdown page going through the notebook plugin to pandoc? (mkdocs-jupyter's ignore in mkdocs.yml)" >&2; \
		exit 1; \
	fi; \
	[ $$rc -eq 0 ] || exit $$rc; \
	echo "mkdocs build: $$(( $$(date +%s) - start )) s, pandoc on PATH: $$(command -v pandoc || echo none)"

# Strict: a broken reference or link fails; then a chart page must draw offline. system-deps
# installs pandoc, so that this build proves no page reaches it.
test-docs: system-deps
	$(MAKE) docs MKDOCS_FLAGS=--strict
	ORVANTA_DOCS_REQUIRED=1 ORVANTA_DOCS_SITE=$(SITE) $(PY) -m pytest -q tests/test_docs_site.py

test: lint test-cxx test-python test-matrix test-sanitize test-tsan test-docs

# Benchmarks in an environment of their own, with the libraries users would
# pick instead; results go to bench/results/. grf (R) runs beside them when
# ORVANTA_GRF names an R library holding it; its rows are skipped otherwise.
VENV_BENCH := .venv-bench
$(VENV_BENCH)/.ready: requirements-bench.txt $(CONSTRAINTS)
	[ -x $(VENV_BENCH)/bin/python ] || $(PYTHON) -m venv $(VENV_BENCH)
	$(VENV_BENCH)/bin/python $(PIP_INSTALL) --upgrade pip
	$(VENV_BENCH)/bin/python $(PIP_INSTALL) -r requirements-bench.txt
	touch $@

bench: $(VENV_BENCH)/.ready
	$(VENV_BENCH)/bin/python -m pip uninstall -q -y $(OLD_DIST)
	PIP_CONSTRAINT=$(CONSTRAINTS) $(VENV_BENCH)/bin/python -m pip install -q --force-reinstall --no-deps .
	$(VENV_BENCH)/bin/python bench/train.py
	$(VENV_BENCH)/bin/python bench/compare.py
	$(VENV_BENCH)/bin/python bench/latency.py
	$(VENV_BENCH)/bin/python bench/uplift.py
	$(VENV_BENCH)/bin/python bench/causal_forest.py
	$(VENV_BENCH)/bin/python bench/phases.py
	$(VENV_BENCH)/bin/python bench/threads.py
	$(VENV_BENCH)/bin/python bench/policy.py
	$(VENV_BENCH)/bin/python bench/coverage_study.py
	# Every kind's default average at 10^4 rows, 20 replications (the docs' table: more sizes and replications).
	for design in wa dose arms instrument; do \
		$(VENV_BENCH)/bin/python bench/coverage_study.py sizes $$design 1e4 20 --libs orvanta,grf || exit 1; \
	done
	$(VENV_BENCH)/bin/python bench/coverage_study.py kinds-table
	$(VENV_BENCH)/bin/python bench/arms_average.py
	$(VENV_BENCH)/bin/python bench/kinds.py
	$(VENV_BENCH)/bin/python bench/survival.py
	$(VENV_BENCH)/bin/python bench/dask_scaling.py
	$(VENV_BENCH)/bin/python bench/tuning.py
	$(VENV_BENCH)/bin/python bench/real_data.py
	$(VENV_BENCH)/bin/python bench/categorical.py

clean:
	rm -rf build dist $(VENV) .venv-matrix $(VENV_BENCH)
