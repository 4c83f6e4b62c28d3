"""Where the package finds libkorlink, and what it says when it cannot."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import built
from korlink import _library


def test_the_environment_comes_first(tmp_path: Path) -> None:
    library = built("KORLINK_LIBRARY")
    (tmp_path / _library.RECORDED_PATH_FILE).write_text("nowhere/libkorlink.so.0\n")
    loaded = _library.load({"KORLINK_LIBRARY": library}, tmp_path, lambda name: None)
    assert loaded.path == library


def test_the_recorded_library_is_relative_to_the_package(tmp_path: Path) -> None:
    library = Path(built("KORLINK_LIBRARY"))
    package = tmp_path / "lib" / "python3" / "korlink"
    package.mkdir(parents=True)
    (tmp_path / "lib" / library.name).symlink_to(library)
    (package / _library.RECORDED_PATH_FILE).write_text(f"../../{library.name}\n")
    loaded = _library.load({}, package, lambda name: None)
    assert Path(loaded.path).resolve() == library.resolve()


def test_the_system_search_comes_last(tmp_path: Path) -> None:
    library = built("KORLINK_LIBRARY")
    asked = []

    def find(name: str) -> str:
        asked.append(name)
        return library

    assert _library.load({}, tmp_path, find).path == library
    assert asked == ["korlink"]


def test_nothing_found_says_where_it_looked(tmp_path: Path) -> None:
    with pytest.raises(ImportError) as error:
        _library.load({}, tmp_path, lambda name: None)
    message = str(error.value)
    for place in ("KORLINK_LIBRARY is not set", str(tmp_path / _library.RECORDED_PATH_FILE), "library search"):
        assert place in message


def test_a_recorded_library_that_is_gone(tmp_path: Path) -> None:
    (tmp_path / _library.RECORDED_PATH_FILE).write_text("../lib/libkorlink.so.0\n")
    with pytest.raises(ImportError, match="recorded at installation does not load"):
        _library.load({}, tmp_path, lambda name: None)


def test_a_named_library_that_does_not_load_is_no_reason_to_look_elsewhere(tmp_path: Path) -> None:
    library = built("KORLINK_LIBRARY")
    missing = str(tmp_path / "libkorlink.so")
    with pytest.raises(ImportError, match=f"KORLINK_LIBRARY={missing}"):
        _library.load({"KORLINK_LIBRARY": missing}, tmp_path, lambda name: library)


def test_a_library_without_the_calls(tmp_path: Path) -> None:
    import ctypes.util

    other = ctypes.util.find_library("m")
    assert other is not None
    with pytest.raises(ImportError, match="is not the KorLink library"):
        _library.load({"KORLINK_LIBRARY": other}, tmp_path, lambda name: None)


def test_import_fails_with_the_reason() -> None:
    environment = dict(os.environ, KORLINK_LIBRARY="/nonexistent/libkorlink.so")
    run = subprocess.run(
        [sys.executable, "-c", "import korlink"], env=environment, capture_output=True, text=True, timeout=60
    )
    assert run.returncode != 0
    assert "ImportError: cannot load libkorlink from KORLINK_LIBRARY=/nonexistent/libkorlink.so" in run.stderr
