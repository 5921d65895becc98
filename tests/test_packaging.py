"""The tools as a user finds them: one listing, one version, a console script per tool."""

import importlib
import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

import kelvane_tools
from kelvane_tools.__main__ import TOOLS

TOOLS_DIR = Path(kelvane_tools.__file__).parent
PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"


def tool_modules():
    """Every module of the package that a user runs: it has a `main(argv=None)` entry and runs
    as `-m`."""
    found = set()
    for path in TOOLS_DIR.rglob("*.py"):
        if path.parent == TOOLS_DIR and path.name == "__main__.py":
            continue
        text = path.read_text(encoding="utf-8")
        if "def main(argv=None)" in text and 'if __name__ == "__main__"' in text:
            parts = path.relative_to(TOOLS_DIR).with_suffix("").parts
            found.add(parts[0] if parts[-1] == "__main__" else ".".join(parts))
    return found


def run_package(*args):
    return subprocess.run(
        [sys.executable, "-m", "kelvane_tools", *args], capture_output=True, text=True, timeout=60
    )


def test_listing_names_every_tool_once():
    assert {module for module, _, _ in TOOLS} == tool_modules()
    done = run_package()
    assert done.returncode == 0, done.stderr
    for _, script, _ in TOOLS:
        assert len(re.findall(rf"^\s+{script}\s+\S", done.stdout, re.M)) == 1, (script, done.stdout)


def test_version_is_the_package_metadata():
    done = run_package("--version")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["python", "-m", "kelvane_tools", metadata.version("kelvane")]
    assert kelvane_tools.__version__ == metadata.version("kelvane")


def test_console_scripts_point_at_each_tools_entry():
    tomllib = pytest.importorskip("tomllib")
    scripts = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))["project"]["scripts"]
    assert set(scripts) == {script for _, script, _ in TOOLS}
    for module, script, _ in TOOLS:
        target, _, function = scripts[script].partition(":")
        assert target in (f"kelvane_tools.{module}", f"kelvane_tools.{module}.__main__"), script
        assert callable(getattr(importlib.import_module(target), function)), script
