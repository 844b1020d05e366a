"""A PEP 517 build backend for this one pure-Python package, standard library only.

pip builds a package in an isolated environment into which it first installs the backend
named here. A backend from the index (setuptools and friends) would need a download on every
install; this one ships with the source, so installing from a path, a git checkout or an
sdist works offline. It builds exactly what the package is: the modules under src/, their
metadata, and nothing to compile.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "talvorin_audio_helper"
_TAG = "py3-none-any"
# A fixed time for the archive entries, so that two builds of one tree are byte for byte equal.
_EPOCH = (1980, 1, 1, 0, 0, 0)


def _project() -> dict[str, str]:
    """The plain `key = "value"` lines of pyproject.toml's [project] table."""
    with open(os.path.join(_HERE, "pyproject.toml"), encoding="utf-8") as file:
        text = file.read()
    table = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S)
    if table is None:
        raise RuntimeError("pyproject.toml has no [project] table")
    fields = dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"\s*$', table.group(1), re.M))
    for key in ("name", "version"):
        if key not in fields:
            raise RuntimeError(f"pyproject.toml's [project] table lacks {key}")
    return fields


def _dist_name(project: dict[str, str]) -> str:
    return re.sub(r"[-_.]+", "_", project["name"]).lower()


def _metadata(project: dict[str, str]) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
    ]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "license" in project:
        lines.append(f"License: {project['license']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    readme = os.path.join(_HERE, project.get("readme", "README.md"))
    body = ""
    if os.path.exists(readme):
        lines.append("Description-Content-Type: text/markdown")
        with open(readme, encoding="utf-8") as file:
            body = file.read()
    return "\n".join(lines) + "\n\n" + body


def _package_files() -> list[tuple[str, str]]:
    """(path in the archive, path on disk) of every file of the import package."""
    source = os.path.join(_HERE, "src", _PACKAGE)
    files = []
    for folder, subfolders, names in os.walk(source):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".py", ".typed")):
                path = os.path.join(folder, name)
                files.append((os.path.relpath(path, os.path.join(_HERE, "src")).replace(os.sep, "/"), path))
    return files


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(directory: str, editable: bool) -> str:
    project = _project()
    dist = _dist_name(project)
    info = f"{dist}-{project['version']}.dist-info"
    wheel_name = f"{dist}-{project['version']}-{_TAG}.whl"
    entries: list[tuple[str, bytes]] = []
    if editable:
        # One path entry: the source folder, so edits show without a reinstall.
        entries.append((f"_{dist}_editable.pth", (os.path.join(_HERE, "src") + "\n").encode()))
    else:
        for name, path in _package_files():
            with open(path, "rb") as file:
                entries.append((name, file.read()))
    entries.append((f"{info}/METADATA", _metadata(project).encode()))
    entries.append(
        (f"{info}/WHEEL", f"Wheel-Version: 1.0\nGenerator: talvorin_build\nRoot-Is-Purelib: true\nTag: {_TAG}\n".encode())
    )
    license_path = os.path.join(_HERE, "LICENSE")
    if os.path.exists(license_path):
        with open(license_path, "rb") as file:
            entries.append((f"{info}/LICENSE", file.read()))
    record = [_record_line(name, data) for name, data in entries] + [f"{info}/RECORD,,"]
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            entry = zipfile.ZipInfo(name, _EPOCH)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, editable=False)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, editable=True)


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{_dist_name(project)}-{project['version']}"
    name = f"{base}.tar.gz"
    members = ["pyproject.toml", "README.md", "LICENSE", "_build/talvorin_build.py"]
    members += ["src/" + archived for archived, _ in _package_files()]
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as archive:
        for member in members:
            path = os.path.join(_HERE, member)
            if not os.path.exists(path):
                continue
            with open(path, "rb") as file:
                data = file.read()
            entry = tarfile.TarInfo(f"{base}/{member}")
            entry.size = len(data)
            entry.mode = 0o644
            archive.addfile(entry, io.BytesIO(data))
        metadata = _metadata(project).encode()
        entry = tarfile.TarInfo(f"{base}/PKG-INFO")
        entry.size = len(metadata)
        entry.mode = 0o644
        archive.addfile(entry, io.BytesIO(metadata))
    with open(os.path.join(sdist_directory, name), "wb") as file:
        file.write(buffer.getvalue())
    return name
