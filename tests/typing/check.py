"""Type checks of the Kelvane stub: stubtest against the importable module, a typed host program
that must pass `mypy --strict`, and calls that mypy must refuse.

By default it checks the stub installed beside the module (what a user's mypy finds);
`--tree` checks the stub in this checkout instead. Exits 1 on any finding.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
TREE_STUB = HERE.parents[1] / "python" / "Kelvane-stubs" / "__init__.pyi"
# Kelvane imports `config` while loading; stubtest only needs it to exist.
CONFIG = '_EXA_IP = "127.0.0.1"\n_SQL_IP = "127.0.0.1"\n_PORT = 1433\n'


def run(cmd, env):
    print("+", " ".join(str(c) for c in cmd), flush=True)
    return subprocess.run(
        cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600
    )


def expected_refusals(path):
    marks = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        m = re.search(r"# ([a-z-]+)$", line)
        if m:
            marks[number] = m.group(1)
    return marks


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", action="store_true", help="check the stub in this checkout")
    args = parser.parse_args(argv)
    failures = []
    with tempfile.TemporaryDirectory(prefix="kelvane-typing-") as tmp:
        tmp = Path(tmp)
        (tmp / "config.py").write_text(CONFIG)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(tmp), env.get("PYTHONPATH")) if p)
        if args.tree:
            stubs = tmp / "stubs"
            stubs.mkdir()
            shutil.copy(TREE_STUB, stubs / "Kelvane.pyi")
            env["MYPYPATH"] = str(stubs)
        mypy_options = ["--cache-dir", str(tmp / "cache")]

        done = run([sys.executable, "-m", "mypy.stubtest", "Kelvane"], env)
        if done.returncode != 0:
            failures.append("stubtest:\n" + done.stdout)

        done = run([sys.executable, "-m", "mypy", "--strict", *mypy_options, HERE / "host.py"], env)
        if done.returncode != 0:
            failures.append("host.py does not pass mypy --strict:\n" + done.stdout)

        refused = HERE / "misspelt.py"
        done = run(
            [sys.executable, "-m", "mypy", "--show-error-codes", *mypy_options, refused], env
        )
        found = {}
        for m in re.finditer(r"^.*misspelt\.py:(\d+): error: .*\[([a-z-]+)\]$", done.stdout, re.M):
            found.setdefault(int(m.group(1)), m.group(2))
        want = expected_refusals(refused)
        if found != want:
            missed = {n: c for n, c in want.items() if found.get(n) != c}
            extra = {n: c for n, c in found.items() if n not in want}
            failures.append(
                f"misspelt.py: not refused as marked {missed}, refused unmarked "
                f"{extra}:\n" + done.stdout
            )
    for failure in failures:
        print(failure, flush=True)
    print(
        "typing: " + ("FAILED" if failures else "stub, host program and refusals all as expected")
    )
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
