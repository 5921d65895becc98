# The two commands a newcomer needs: `make demo` and `make test`. Both set the machine up first.
PY := .venv/bin/python
SANITIZER_RUNTIME = $(shell g++ -print-file-name=libasan.so):$(shell g++ -print-file-name=libubsan.so)

.PHONY: setup demo test test-python test-engine test-sanitize test-latest test-interpreter lock \
        bench wheel wheel36 check-wheel typecheck format-check lint

setup:
	scripts/setup

demo: setup
	$(PY) -m kelvane_tools.demo --out out

# Both parts run even when the first fails; the target fails at the end if either did.
test: setup
	@status=0; \
	$(MAKE) --no-print-directory test-python || status=1; \
	$(MAKE) --no-print-directory test-engine || status=1; \
	exit $$status

test-python:
	$(PY) -m pytest -q

test-engine:
	JOBS=2 scripts/devbuild engine -DKELVANE_ENGINE_TESTS=ON -DKELVANE_MODULE=OFF >/dev/null
	ctest --test-dir build/dev-engine --output-on-failure -j2

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of the module.
# The interpreter is not instrumented, so the runtime is preloaded and its own leaks ignored.
test-sanitize: setup
	JOBS=2 scripts/devbuild sanitize -DKELVANE_SANITIZE=ON >/dev/null
	LD_PRELOAD=$(SANITIZER_RUNTIME) ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  PYTHONPATH=build/dev-sanitize:python $(PY) -m pytest -q -p no:cacheprovider

# pca's and the result document's tests on a build that uses only the interpreter's public API,
# the road every interpreter outside the internals' version cap takes.
.PHONY: test-public-api
test-public-api: setup
	JOBS=2 scripts/devbuild public-api -DKELVANE_USE_CPYTHON_INTERNALS=OFF >/dev/null
	PYTHONPATH=build/dev-public-api:python $(PY) -m pytest -q -p no:cacheprovider \
	  tests/test_pca.py tests/test_nomemory.py tests/test_leaks.py

# The suite against the newest releases that pyproject.toml allows, in a venv of its own: what the
# next upstream releases would break. Its outcome is news, not a verdict on the commit.
test-latest:
	LOCK= VENV=.venv-latest scripts/setup
	.venv-latest/bin/python -m pytest -q -p no:cacheprovider

# The locked suite on another interpreter: make test-interpreter PYTHON=python3.13
test-interpreter:
	PYTHON=$(PYTHON) VENV=.venv-$(notdir $(PYTHON)) scripts/setup
	.venv-$(notdir $(PYTHON))/bin/python -m pytest -q -p no:cacheprovider

# Refreshes requirements.lock from pyproject.toml (a deliberate commit of its own).
lock: setup
	$(PY) -m uv pip compile -q pyproject.toml --extra test --extra dev --universal \
	  --python-version 3.9 --custom-compile-command "make lock" -o requirements.lock

bench: setup
	for b in bench/bench_*.py; do env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) $$b || exit 1; done

# A wheel for other Linux machines: built here, then retagged manylinux by auditwheel, which also
# copies in any shared library the module needs beyond the interpreter's and the C/C++ runtime.
wheel: setup
	rm -rf dist
	$(PY) -m pip wheel --no-deps --disable-pip-version-check -q -w dist/raw .
	PATH="$(CURDIR)/.venv/bin:$$PATH" $(PY) -m auditwheel repair -w dist dist/raw/*.whl
	rm -rf dist/raw

# The module's wheel for CPython 3.6, the hosts' interpreter (PYTHON=/path/to/python3.6; default
# pyenv's 3.6.15): dist/kelvane-<version>-cp36-cp36m-<platform>.whl, without the 3.9+ tools.
wheel36:
	scripts/wheel36

# The wheel installed into a fresh venv outside the tree: tools, demo and type checks from there.
check-wheel: wheel
	scripts/check-wheel

# stubtest, a typed host program and refused calls, against the stub installed in .venv; then the
# tools under the [tool.mypy] settings of pyproject.toml.
typecheck: setup
	$(PY) tests/typing/check.py
	.venv/bin/mypy

# The C++ tree as .clang-format lays it out; prints what differs and fails, changing nothing.
format-check: setup
	find src tests/engine bench -name '*.cpp' -o -name '*.hpp' | sort | xargs .venv/bin/clang-format --dry-run --Werror

# The Python tree against the ruff rules in pyproject.toml and as ruff format lays it out;
# changes nothing (ruff format python tests bench scripts lays it out).
lint: setup
	.venv/bin/ruff check python/kelvane_tools tests bench scripts
	.venv/bin/ruff format --check python tests bench scripts
