# Set-up and everyday commands. `make demo` and `make test` work from a fresh clone:
# they create .venv with a Python 3.13 interpreter, install the package, then run.
# Override the interpreter with `make test PYTHON=/path/to/python3.13`.

VENV    := .venv
VPY     := $(VENV)/bin/python
SOURCES := pyproject.toml CMakeLists.txt $(shell find src -name '*.cpp' -o -name '*.h' 2>/dev/null)

.PHONY: demo test install clean

demo: $(VENV)/.installed
	$(VPY) examples/demo.py

test: $(VENV)/.installed-test
	$(VPY) -m pytest

install: $(VENV)/.installed

$(VENV)/.created:
	@py=$$(PYTHON="$(PYTHON)" tools/find-python) && echo "creating $(VENV) with $$py" && "$$py" -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	touch $@

$(VENV)/.installed: $(VENV)/.created $(SOURCES)
	$(VPY) -m pip install -q .
	touch $@

$(VENV)/.installed-test: $(VENV)/.created $(SOURCES)
	$(VPY) -m pip install -q '.[test]'
	touch $@ $(VENV)/.installed

clean:
	rm -rf build $(VENV) .pytest_cache .hypothesis
