"""The package as users get it: from `cmake --install`, finding the library
installed beside it, and from `pip install` offline."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict

from conftest import ProbeHome, built

# Scans one simulated instrument and names the library it loaded.
CHECK = """
import korlink
with korlink.scan() as links:
    assert links[0].query("?", 10) == b"\\rQM001003\\r"
print(korlink.library_path)
"""


def python(site: Path, environment: Dict[str, str], cwd: Path) -> str:
    """Runs CHECK with only `site` on the module path; what it printed."""
    run = subprocess.run(
        [sys.executable, "-c", CHECK],
        env={**environment, "PYTHONPATH": str(site)},
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def test_cmake_install_finds_the_library_beside_the_package(tmp_path: Path, probe_home: ProbeHome) -> None:
    probe_home.write("NIL:")
    prefix = tmp_path / "prefix"
    # The install rules of the library and of the package, as `cmake --install` runs them.
    for part in ("link", "python"):
        script = Path(built("KORLINK_BUILD_DIR")) / part / "cmake_install.cmake"
        subprocess.run(
            [built("KORLINK_CMAKE"), f"-DCMAKE_INSTALL_PREFIX={prefix}", "-P", str(script)],
            check=True,
            capture_output=True,
            timeout=300,
        )
    environment = {k: v for k, v in os.environ.items() if k != "KORLINK_LIBRARY"}
    (package,) = prefix.glob("lib/python3*/*-packages/korlink")
    assert (package.parent / "pyvisa_korlink" / "highlevel.py").exists()  # beside it, the PyVISA backend
    loaded = Path(python(package.parent, environment, tmp_path))
    assert prefix.resolve() in loaded.resolve().parents

    # The recorded path is relative: the whole tree can move.
    moved = tmp_path / "moved"
    prefix.rename(moved)
    site = moved / package.parent.relative_to(prefix)
    assert moved.resolve() in Path(python(site, environment, tmp_path)).resolve().parents


def test_pip_installs_offline(tmp_path: Path, probe_home: ProbeHome) -> None:
    probe_home.write("NIL:")
    # A copy, since building writes into the source directory.
    source = tmp_path / "source"
    shutil.copytree(Path(__file__).parents[2] / "python", source, ignore=shutil.ignore_patterns("__pycache__"))
    site = tmp_path / "site"
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
         "--disable-pip-version-check", "--target", str(site), str(source)],
        check=True,
        capture_output=True,
        timeout=300,
    )
    assert not (site / "korlink" / "library-path").exists()
    assert (site / "korlink" / "py.typed").exists()
    assert (site / "pyvisa_korlink" / "highlevel.py").exists()
    assert python(site, dict(os.environ), tmp_path) == built("KORLINK_LIBRARY")
