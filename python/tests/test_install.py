"""The package as a user installs it: pip install into a fresh virtual
environment (with the system's packages, for setuptools), without network,
then the README's example run by that environment's Python from outside
the tree; and the type hints checked by mypy where it is installed."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT, Server

EXAMPLE = """import varnholt_db
with varnholt_db.connect("127.0.0.1", home="default") as env:      # the environment
    db = env.open("notes.db", create=True)                          # btree by default; type=, flags=, subdb=
    db.put(b"hello", b"world"); assert db.get(b"hello") == b"world"
    with env.begin() as txn:                                        # commits on exit, aborts on an exception
        db.put(b"k", b"v", txn=txn)
    for key, data in db.items(prefix=b"user:"):                     # a cursor walk, pipelined
        print(key, data)
"""


def _clean_env() -> dict[str, str]:
    env = {
        k: val
        for k, val in os.environ.items()
        if not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV"))
    }
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def test_the_readmes_show_the_example() -> None:
    for readme in (ROOT / "README.md", ROOT / "python" / "README.md"):
        assert EXAMPLE in readme.read_text(), readme


def test_pip_install_in_a_fresh_venv(server: Server, tmp_path: Path) -> None:
    src = tmp_path / "src"
    shutil.copytree(
        ROOT / "python",
        src,
        ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests", "bench"),
    )
    venv = tmp_path / "venv"
    env = _clean_env()
    subprocess.run(
        [sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, env=env
    )
    py = venv / "bin" / "python"
    pip = subprocess.run(
        [str(py), "-m", "pip", "install", "--no-build-isolation", "--no-index", str(src)],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
    )
    assert pip.returncode == 0, pip.stdout + pip.stderr
    with (tmp_path / "seed.py").open("w") as f:
        f.write(
            "import varnholt_db\n"
            "with varnholt_db.connect('127.0.0.1', home='default') as env:\n"
            "    env.open('notes.db', create=True).put_many({b'user:1': b'ann', b'user:2': b'bob', b'zz': b'no'})\n"
        )
    subprocess.run([str(py), "seed.py"], check=True, env=env, cwd=tmp_path)
    (tmp_path / "example.py").write_text(EXAMPLE + "print(varnholt_db.__file__)\n")
    run = subprocess.run(
        [str(py), "example.py"], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:2] == ["b'user:1' b'ann'", "b'user:2' b'bob'"]
    assert lines[2].startswith(str(venv)) and lines[2].endswith("__init__.py")
    typed = subprocess.run(
        [
            str(py),
            "-c",
            "import importlib.resources as r; print(r.files('varnholt_db').joinpath('py.typed').is_file())",
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
    )
    assert typed.stdout.strip() == "True"


def test_type_hints() -> None:
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.skip("mypy is not installed")
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            os.devnull,
            "varnholt_db",
        ],
        capture_output=True,
        text=True,
        cwd=ROOT / "python",
    )
    assert run.returncode == 0, run.stdout + run.stderr
