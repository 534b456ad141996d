import io
import os
import signal
import struct
import subprocess
import sys
import threading
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from child_env import PACKAGE_ROOT
from quorlib.exceptions import BadArchiveError
from quorlib.format import container as qc
from quorlib.format.container import (Container, extract_container, is_qrva_container, package_folder,
                                      write_container)
from quorlib.format.manifest import ChunkEntry, Manifest
from quorlib.format.meta import BandInfo, Meta



def blob(meta=b'{"has_residuals": false}', weights=b"www", mask=b"\x00mm"):
    """A chunk blob head: metadata, weights and (unless mask is None) the mask section."""
    out = struct.pack("<I", len(meta)) + meta + struct.pack("<I", len(weights)) + weights
    if mask is not None:
        out += struct.pack("<I", len(mask)) + mask
    return out


def chunk_name(i):
    return f"chunks/t0000_y0000_x{i:04d}.qrvac"


def make_records(n_chunks, order=None):
    order = list(range(n_chunks)) if order is None else order
    entries = [ChunkEntry(id=[0, 0, i], bounds={"time": [0, 1], "y": [0, 4], "x": [4 * i, 4 * i + 4]},
                          file=chunk_name(i), size_bytes=0) for i in order]
    meta = Meta(shape=[1, 4, 4 * n_chunks, 2], bands=[BandInfo(name="red"), BandInfo(name="nir")])
    return meta, Manifest(chunks=entries)


@pytest.fixture
def sample():
    meta, manifest = make_records(3, order=[2, 0, 1])
    chunks = {chunk_name(i): blob(meta=b'{"has_residuals": %s}' % (b"true" if i == 1 else b"false"),
                                  weights=bytes([i]) * (1000 + i), mask=bytes([i % 2]) + b"mask")
              for i in range(3)}
    sidecars = {"metrics.json": b'{"bands": []}', "overview.tif": b"II*\x00tiff"}
    return meta, manifest, chunks, sidecars


@pytest.fixture
def written(tmp_path, sample):
    meta, manifest, chunks, sidecars = sample
    path = write_container(tmp_path / "cube.qrva", meta, manifest, list(chunks.items())[::-1], sidecars=sidecars)
    return path, sample


def entries_of(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def temporaries(folder, target=None):
    """The write temporaries (".<target>.<pid>.<random>.part") in folder."""
    prefix = "." + (target or "")
    return sorted(p.name for p in Path(folder).iterdir() if p.name.startswith(prefix) and p.name.endswith(".part"))


def dead_pid():
    """The id of a process that has ended."""
    child = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    return int(child.stdout)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


# ------------------------------------------------------------------ writing


def test_write_container_layout(written, tmp_path):
    path, (meta, manifest, chunks, sidecars) = written
    assert isinstance(path, Path) and path == (tmp_path / "cube.qrva").resolve()
    with zipfile.ZipFile(path) as z:  # Python's own reader accepts what we write
        assert z.testzip() is None
        infos = z.infolist()
        assert [i.filename for i in infos] == ["meta.json", "manifest.json", chunk_name(2), chunk_name(0),
                                               chunk_name(1), "metrics.json", "overview.tif"]
        assert all(i.compress_type == zipfile.ZIP_STORED for i in infos)
        assert z.read("meta.json") == meta.to_json(indent=2)
        assert all(z.read(name) == data for name, data in {**chunks, **sidecars}.items())
    assert path.read_bytes()[:4] == b"PK\x03\x04"
    assert not temporaries(path.parent)


def test_write_container_empty_manifest_and_empty_sidecars(tmp_path):
    meta, manifest = make_records(0)
    path = write_container(str(tmp_path / "plain"), meta, manifest, iter(()), sidecars={})
    assert path == tmp_path / "plain"
    assert list(entries_of(path)) == ["meta.json", "manifest.json"]


def test_write_container_resolves_links_and_creates_parents(tmp_path, sample):
    meta, manifest, chunks, _ = sample
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    path = write_container(tmp_path / "link" / "new" / "x.qrva", meta, manifest, chunks.items())
    assert path == tmp_path / "real" / "new" / "x.qrva" and path.is_file()


def test_write_container_replaces_target_and_stale_temporary(written, sample):
    path, _ = written
    meta, manifest = make_records(0)
    part = path.parent / f".cube.qrva.{dead_pid()}.00000000deadbeef.part"
    part.write_bytes(b"left over from a crash")
    live = path.parent / f".cube.qrva.{os.getpid()}.00000000000a11fe.part"
    live.write_bytes(b"another writer at work")
    with pytest.raises(FileExistsError) as err:
        write_container(path, meta, manifest, [], overwrite=0)
    assert str(err.value) == str(path)
    write_container(path, meta, manifest, [], overwrite=1)
    assert list(entries_of(path)) == ["meta.json", "manifest.json"]
    assert not part.exists()
    assert live.read_bytes() == b"another writer at work"
    live.unlink()
    assert not temporaries(path.parent)


@pytest.mark.parametrize("bend, error, message", [
    (lambda c, s: c.pop(chunk_name(0)) and c.update({"chunks/extra.qrvac": b"x", "chunks/another.qrvac": b"y"}),
     ValueError, "chunks delivered to write_container do not match manifest. "
                 "missing=['chunks/t0000_y0000_x0000.qrvac'] extra=['chunks/another.qrvac', 'chunks/extra.qrvac']"),
    (lambda c, s: s.update({"manifest.json": b"{}"}), ValueError,
     "sidecar name conflicts with required entry: manifest.json"),
    (lambda c, s: s.update({"../outside.txt": b"x"}), ValueError,
     "invalid entry name '../outside.txt': '..' components are not allowed"),
    (lambda c, s: s.update({"/abs.txt": b"x"}), ValueError,
     "invalid entry name '/abs.txt': absolute paths are not allowed"),
    (lambda c, s: s.update({"dir\\file": b"x"}), ValueError,
     "invalid entry name 'dir\\\\file': backslashes are not allowed"),
    (lambda c, s: s.update({chunk_name(1): b"x"}), ValueError,
     "duplicate entry name 'chunks/t0000_y0000_x0001.qrvac'"),
    (lambda c, s: s.update({"metrics.json": 5}), TypeError, "sidecar data must be a bytes-like object, not int"),
])
def test_write_container_refusals_leave_old_target(written, bend, error, message):
    path, (meta, manifest, chunks, sidecars) = written
    before = path.read_bytes()
    chunks, sidecars = dict(chunks), dict(sidecars)
    bend(chunks, sidecars)
    with pytest.raises(error) as err:
        write_container(path, meta, manifest, chunks.items(), sidecars=sidecars)
    assert str(err.value) == message
    assert path.read_bytes() == before
    assert not temporaries(path.parent)


def test_folder_at_target_is_left_alone(tmp_path):
    meta, manifest = make_records(0)
    (tmp_path / "x.qrva" / "inside").mkdir(parents=True)
    with pytest.raises(ValueError, match=r"x\.qrva is a folder, not a file: give the path of the file to write, "
                                         r"such as .*/x\.qrva/x\.qrva$"):
        write_container(tmp_path / "x.qrva", meta, manifest, [])
    assert (tmp_path / "x.qrva" / "inside").is_dir()
    assert not temporaries(tmp_path)


def test_non_ascii_names_round_trip(tmp_path):
    meta, manifest = make_records(0)
    name = "überblick/é.txt"
    path = write_container(tmp_path / "n.qrva", meta, manifest, [], sidecars={name: b"accent"})
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
        assert info.flag_bits & 0x800 and z.read(info) == b"accent"
    with Container(path) as c:
        assert c.read_sidecar(name) == b"accent" and c.unrecognized_entries() == [name]


@pytest.mark.parametrize("chunks, sidecars, error, match", [
    ([(chunk_name(0), b"x", b"y")], None, ValueError, r"too many values to unpack \(expected 2\)"),
    ([(chunk_name(0),)], None, ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ([5], None, TypeError, "cannot unpack non-iterable int object"),
    ([], [("a", b"x")], TypeError, "sidecars"),
])
def test_write_container_argument_errors(tmp_path, chunks, sidecars, error, match):
    meta, manifest = make_records(1)
    with pytest.raises(error, match=match):
        write_container(tmp_path / "sub" / "x.qrva", meta, manifest, chunks, sidecars=sidecars)
    assert not (tmp_path / "sub").exists()


def test_zip64_end_records_for_many_entries(tmp_path):
    meta, manifest = make_records(0)
    sidecars = {f"s/{i}": b"%d" % i for i in range(70000)}
    path = write_container(tmp_path / "many.qrva", meta, manifest, [], sidecars=sidecars)
    with zipfile.ZipFile(path) as z:
        assert len(z.infolist()) == 70002 and z.read("s/69999") == b"69999"
    with Container(path) as c:
        assert c.read_sidecar("s/12345") == b"12345" and len(c.unrecognized_entries()) == 70000


# ------------------------------------------------------------------ reading


@pytest.mark.parametrize("kind", ["str", "path", "buffer"])
def test_open_and_read(written, kind):
    path, (meta, manifest, chunks, sidecars) = written
    src = {"str": str(path), "path": path, "buffer": io.BytesIO(path.read_bytes())}[kind]
    with Container.open(src) as c:
        assert c.source_label == ("<buffer>" if kind == "buffer" else str(path))
        assert c.meta.shape == [1, 4, 12, 2] and [b.name for b in c.meta.bands] == ["red", "nir"]
        assert [e.file for e in c.manifest.chunks] == [chunk_name(2), chunk_name(0), chunk_name(1)]
        for entry in c.manifest.chunks:
            assert c.read_chunk(entry.file) == chunks[entry.file]
            assert c.chunk_size(entry.file) == len(chunks[entry.file])
        assert all(c.read_sidecar(n) == d for n, d in sidecars.items())
        assert c.read_chunk("metrics.json") == sidecars["metrics.json"]  # membership is the only check
        assert c.has_sidecar("overview.tif") and c.has_sidecar("meta.json") and not c.has_sidecar("nope")
        assert c.list_chunk_files() == sorted(chunks)
        assert c.unrecognized_entries() == []
        assert repr(c) == f"Container({c.source_label!r}, shape=[1, 4, 12, 2], chunks=3)"
    if kind == "buffer":
        assert not src.closed  # the caller's buffer is never closed


@pytest.mark.parametrize("kind, label, expected", [
    ("str", None, "{path}"), ("str", "", "{path}"), ("path", None, "{path}"),
    ("buffer", None, "<buffer>"), ("buffer", "", "<buffer>"), ("buffer", "cube A", "cube A"),
])
def test_source_label(written, kind, label, expected):
    path, _ = written
    src = {"str": str(path), "path": path, "buffer": io.BytesIO(path.read_bytes())}[kind]
    with Container(src, label=label) as c:
        assert c.source_label == expected.format(path=path)


def test_open_constructs_the_calling_class(written):
    class Mine(Container):
        pass

    path, _ = written
    with Mine.open(path, label="mine") as c:
        assert type(c) is Mine and c.source_label == "mine"


def test_missing_entries(written):
    path, _ = written
    with Container(path) as c:
        with pytest.raises(KeyError) as err:
            c.read_chunk("chunks/nope.qrvac")
        assert err.value.args[0] == f"chunk 'chunks/nope.qrvac' not present in {path}"
        assert c.read_chunk(chunk_name(0))  # still usable
        for op in (c.read_sidecar, c.chunk_size, c.peek_chunk_flags):
            with pytest.raises(KeyError) as err:
                op("absent.bin")
            assert err.value.args[0] == "There is no item named 'absent.bin' in the archive"


@pytest.mark.parametrize("names, missing", [
    (["meta.json", "other"], "manifest.json"),
    (["other"], "meta.json"),
])
@pytest.mark.parametrize("as_buffer", [False, True])
def test_open_requires_meta_and_manifest(tmp_path, names, missing, as_buffer):
    path = tmp_path / "partial.zip"
    with zipfile.ZipFile(path, "w") as z:
        for n in names:
            z.writestr(n, b"{}")
    fds = open_fds()
    src = io.BytesIO(path.read_bytes()) if as_buffer else path
    with pytest.raises(ValueError) as err:
        Container(src)
    label = "<buffer>" if as_buffer else str(path)
    assert str(err.value) == f"{label}: missing {missing}"
    assert open_fds() == fds
    assert is_qrva_container(src) is False


@pytest.mark.parametrize("broken", ["meta.json", "manifest.json"])
def test_unparseable_records_propagate(written, tmp_path, broken):
    path, _ = written
    entries = entries_of(path)
    entries[broken] = b"{not json"
    bad = tmp_path / "bad.qrva"
    with zipfile.ZipFile(bad, "w") as z:
        for name, data in entries.items():
            z.writestr(name, data)
    fds = open_fds()
    with pytest.raises(ValueError):
        Container(bad)
    assert open_fds() == fds


def test_type_errors(written):
    path, _ = written
    with pytest.raises(TypeError, match="label"):
        Container(path, label=3)
    with pytest.raises(TypeError):
        Container(3.5)
    with Container(path) as c:
        for op in (c.read_chunk, c.chunk_size, c.peek_chunk_flags, c.has_sidecar, c.read_sidecar):
            with pytest.raises(TypeError):
                op(b"meta.json")


def test_close_and_context(written):
    path, _ = written
    c = Container(path)
    c.close()
    c.close()
    for op in (c.read_chunk, c.read_sidecar, c.peek_chunk_flags):
        with pytest.raises(ValueError, match="^Attempt to use ZIP archive that was already closed$"):
            op(chunk_name(0))
    assert c.meta.shape == [1, 4, 12, 2] and len(c.manifest.chunks) == 3 and repr(c).startswith("Container(")
    with pytest.raises(RuntimeError, match="inside"):
        with Container(path) as c2:
            raise RuntimeError("inside")
    with pytest.raises(ValueError, match="already closed"):
        c2.read_chunk(chunk_name(0))


PEEK_CASES = {
    "static mask": (blob(mask=b"\x00m"), (False, True, True)),
    "dynamic mask": (blob(meta=b'{"has_residuals": true}', mask=b"\x01m"), (True, True, False)),
    "mask length 0": (blob(mask=b""), (False, False, False)),
    "ends after weights": (blob(meta=b'{"has_residuals": 1}', mask=None), (True, False, False)),
    "no residual member": (blob(meta=b'{"x": 1}', mask=b"\x00"), (False, True, True)),
    "residuals without section": (blob(meta=b'{"has_residuals": true}', mask=b"\x01"), (True, True, False)),
    "mask length but no byte": (blob(mask=None) + struct.pack("<I", 9), (False, True, False)),
    "residual flag empty list": (blob(meta=b'{"has_residuals": []}', mask=b"\x00"), (False, True, True)),
}


@pytest.mark.parametrize("label", list(PEEK_CASES))
def test_peek_chunk_flags(tmp_path, label):
    data, (res, mask, static) = PEEK_CASES[label]
    meta, manifest = make_records(1)
    path = write_container(tmp_path / "p.qrva", meta, manifest, [(chunk_name(0), data)])
    with Container(path) as c:
        flags = c.peek_chunk_flags(chunk_name(0))
    assert list(flags) == ["has_residuals", "has_mask", "mask_is_static"]
    assert flags == {"has_residuals": res, "has_mask": mask, "mask_is_static": static}


@pytest.mark.parametrize("data, match", [
    (b"\x01\x00", "chunk blob truncated reading chunk_meta_len"),
    (struct.pack("<I", 0xFFFFFFFF) + b"{}", "chunk blob truncated reading chunk_meta_json: need 4294967295 bytes"),
    (struct.pack("<I", 2) + b"{}\x00", "chunk blob truncated reading weights_len"),
    (struct.pack("<I", 2) + b"\xff\xfe" + struct.pack("<I", 0), "'utf-8' codec can't decode"),
])
def test_peek_chunk_flags_malformed(tmp_path, data, match):
    meta, manifest = make_records(1)
    path = write_container(tmp_path / "p.qrva", meta, manifest, [(chunk_name(0), data)])
    with Container(path) as c:
        with pytest.raises(ValueError, match=match):
            c.peek_chunk_flags(chunk_name(0))


def test_reads_deflated_archives_written_by_zipfile(tmp_path, sample):
    meta, manifest, chunks, sidecars = sample
    path = tmp_path / "deflated.qrva"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("meta.json", meta.to_json(indent=2))
        z.writestr("manifest.json", manifest.to_json(indent=2))
        for name, data in {**chunks, **sidecars}.items():
            z.writestr(name, data)
    assert is_qrva_container(path)
    with Container(path) as c:
        assert all(c.read_chunk(n) == d for n, d in chunks.items())
        assert c.peek_chunk_flags(chunk_name(1)) == {"has_residuals": True, "has_mask": True, "mask_is_static": False}
        assert c.read_sidecar("overview.tif") == sidecars["overview.tif"]


# -------------------------------------------------------------- recognition


def test_is_qrva_container_on_paths(written, tmp_path):
    path, _ = written
    (tmp_path / "folder").mkdir()
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "three").write_bytes(b"PK\x03")
    (tmp_path / "other").write_bytes(b"just some text, no archive")
    with zipfile.ZipFile(tmp_path / "no-manifest.zip", "w") as z:
        z.writestr("meta.json", b"{}")
    assert is_qrva_container(path) is True and is_qrva_container(str(path)) is True
    for name in ("folder", "missing", "empty", "three", "other", "no-manifest.zip"):
        assert is_qrva_container(tmp_path / name) is False, name
    with pytest.raises(TypeError):
        is_qrva_container(42)


@pytest.mark.parametrize("content, expected", [
    ("container", True), ("other zip", False), ("random", False), ("empty", False),
])
def test_is_qrva_container_on_buffers_restores_position(written, content, expected):
    path, _ = written
    other = io.BytesIO()
    with zipfile.ZipFile(other, "w") as z:
        z.writestr("a.txt", b"a" * 100)
    data = {"container": path.read_bytes(), "other zip": other.getvalue(), "random": os.urandom(3000),
            "empty": b""}[content]
    buf = io.BytesIO(data)
    buf.seek(len(data) // 2)
    assert is_qrva_container(buf) is expected
    assert qc._is_container_filelike(buf) is expected
    assert buf.tell() == len(data) // 2


def test_buffer_tell_error_propagates():
    class NoTell(io.BytesIO):
        def tell(self):
            raise OSError("no tell")

    with pytest.raises(OSError, match="no tell"):
        is_qrva_container(NoTell(b"PK\x03\x04"))


# ------------------------------------------------------ extract and package


def test_extract_then_package_round_trip(written, tmp_path):
    path, (meta, manifest, chunks, sidecars) = written
    dest = extract_container(path)
    assert dest == tmp_path / "cube"
    assert sorted(p.relative_to(dest).as_posix() for p in dest.rglob("*") if p.is_file()) == sorted(
        ["meta.json", "manifest.json", *chunks, *sidecars])
    (dest / "chunks" / "unlisted.qrvac").write_bytes(b"not in the manifest")
    (dest / "sub").mkdir()
    (dest / "sub" / "note.txt").write_bytes(b"sub-folders are not packed")
    assert extract_container(path, dest) == dest  # again: overwrites in place

    packed = package_folder(dest, tmp_path / "again.qrva")
    assert packed == tmp_path / "again.qrva"
    original, repacked = entries_of(path), entries_of(packed)
    assert list(repacked)[:5] == list(original)[:5]
    assert sorted(repacked) == sorted(original)
    for name in [*chunks, *sidecars]:
        assert repacked[name] == original[name]
    assert Meta.from_json(repacked["meta.json"]) == meta
    assert Manifest.from_json(repacked["manifest.json"]) == manifest


def test_package_folder_default_output_and_errors(written, tmp_path):
    path, _ = written
    folder = extract_container(path, tmp_path / "cube.tiles")
    with pytest.raises(FileExistsError) as err:
        package_folder(folder, overwrite=False)
    assert str(err.value) == str(tmp_path / "cube.qrva")
    assert package_folder(str(folder)) == tmp_path / "cube.qrva"

    (folder / "chunks" / "t0000_y0000_x0001.qrvac").unlink()
    with pytest.raises(FileNotFoundError) as err:
        package_folder(folder, tmp_path / "out.qrva")
    assert str(err.value) == f"manifest references chunks/t0000_y0000_x0001.qrvac but it is not on disk under {folder}"
    for name, missing in (("manifest.json", "manifest.json"), ("meta.json", "meta.json")):
        (folder / name).unlink()
        with pytest.raises(FileNotFoundError) as err:
            package_folder(folder, tmp_path / "out.qrva")
        assert str(err.value) == f"{folder}: missing {missing}"
    assert not (tmp_path / "out.qrva").exists()


def test_package_folder_packs_only_files_inside(written, tmp_path):
    path, _ = written
    folder = extract_container(path, tmp_path / "unpacked")
    (tmp_path / "secret.txt").write_bytes(b"outside")
    (folder / "stolen.txt").symlink_to(tmp_path / "secret.txt")
    with pytest.raises(ValueError, match="sidecar stolen.txt resolves outside"):
        package_folder(folder, tmp_path / "out.qrva")
    (folder / "stolen.txt").unlink()
    chunk = folder / chunk_name(0)
    chunk.unlink()
    chunk.symlink_to(tmp_path / "secret.txt")
    with pytest.raises(ValueError, match="resolves outside"):
        package_folder(folder, tmp_path / "out.qrva")
    assert not (tmp_path / "out.qrva").exists()


def test_extract_confines_entries_and_replaces_links(tmp_path):
    src = tmp_path / "hostile.zip"
    with zipfile.ZipFile(src, "w") as z:
        for name, data in (("../escape.txt", b"1"), ("/abs.txt", b"2"), ("link/inner.txt", b"3"),
                           ("leaf.txt", b"4"), ("a/./b/../c.txt", b"5")):
            z.writestr(zipfile.ZipInfo(name), data)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "target.txt").write_bytes(b"untouched")
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "link").symlink_to(outside)
    (dest / "leaf.txt").symlink_to(outside / "target.txt")
    assert extract_container(src, dest) == dest
    assert (dest / "escape.txt").read_bytes() == b"1" and (dest / "abs.txt").read_bytes() == b"2"
    assert not (dest / "link").is_symlink() and (dest / "link" / "inner.txt").read_bytes() == b"3"
    assert not (dest / "leaf.txt").is_symlink() and (dest / "leaf.txt").read_bytes() == b"4"
    assert (dest / "a" / "b" / "c.txt").read_bytes() == b"5"
    assert sorted(p.name for p in outside.iterdir()) == ["target.txt"]
    assert (outside / "target.txt").read_bytes() == b"untouched"
    assert not (tmp_path / "escape.txt").exists()


def test_extract_errors(tmp_path, written):
    with pytest.raises(FileNotFoundError):
        extract_container(tmp_path / "missing.qrva", tmp_path / "d1")
    assert (tmp_path / "d1").is_dir()
    (tmp_path / "junk.qrva").write_bytes(b"not an archive")
    with pytest.raises(BadArchiveError):
        extract_container(tmp_path / "junk.qrva")
    path, _ = written
    nosuffix = tmp_path / "nosuffix"
    nosuffix.write_bytes(path.read_bytes())
    with pytest.raises(FileExistsError):
        extract_container(nosuffix)


# ------------------------------------------------------------ hostile input


def patch_central(data, name, **fields):
    """Rewrites 32-bit fields of one central-directory record."""
    offsets = {"crc": 16, "csize": 20, "usize": 24, "offset": 42}
    raw = bytearray(data)
    at = raw.find(b"PK\x01\x02")
    while raw[at + 46:at + 46 + struct.unpack_from("<H", raw, at + 28)[0]] != name.encode():
        at = raw.find(b"PK\x01\x02", at + 46)
    for key, value in fields.items():
        struct.pack_into("<I", raw, at + offsets[key], value)
    return bytes(raw)


@pytest.mark.parametrize("fields, match", [
    ({"csize": 0xFFFFFFFE, "usize": 0xFFFFFFFE}, "extends past the entry area"),
    ({"offset": 0x7FFFFFFF}, "Bad offset for file header"),
    ({"crc": 0}, "Bad CRC-32"),
    ({"usize": 3}, "different compressed and uncompressed sizes"),
])
def test_hostile_entry_fields(written, fields, match):
    path, _ = written
    data = patch_central(path.read_bytes(), chunk_name(0), **fields)
    with Container(io.BytesIO(data)) as c:
        with pytest.raises(BadArchiveError, match=match):
            c.read_chunk(chunk_name(0))
        assert c.read_chunk(chunk_name(1))  # other entries are unaffected


@pytest.mark.parametrize("cut", [0, 10, 21, -1, -30, -200])
def test_truncated_archives_are_bad_archives(written, cut):
    path, _ = written
    data = path.read_bytes()[:cut]
    with pytest.raises(BadArchiveError):
        Container(io.BytesIO(data))
    assert is_qrva_container(io.BytesIO(data)) is False


def test_hostile_directory_sizes(written):
    path, _ = written
    raw = bytearray(path.read_bytes())
    end = raw.rfind(b"PK\x05\x06")
    struct.pack_into("<I", raw, end + 12, 0xFFFFFFF0)  # directory claims 4 GiB
    with pytest.raises(BadArchiveError, match="Bad offset for central directory"):
        Container(io.BytesIO(bytes(raw)))


# ------------------------------------------------------------- concurrency


@pytest.mark.parametrize("as_buffer", [False, True])
def test_concurrent_reads_from_threads(written, as_buffer):
    path, (_, _, chunks, sidecars) = written
    src = io.BytesIO(path.read_bytes()) if as_buffer else path
    names = list(chunks)
    with Container(src) as c:
        def work(i):
            name = names[i % len(names)]
            ok = c.read_chunk(name) == chunks[name]
            ok &= c.peek_chunk_flags(name)["has_mask"]
            ok &= c.read_sidecar("metrics.json") == sidecars["metrics.json"]
            return ok

        with ThreadPoolExecutor(max_workers=8) as pool:
            assert all(pool.map(work, range(400)))


def test_close_while_other_threads_read(written):
    path, _ = written
    c = Container(io.BytesIO(path.read_bytes()))
    errors = []
    start = threading.Barrier(5)

    def reader():
        start.wait()
        for _ in range(200):
            try:
                c.read_chunk(chunk_name(0))
            except ValueError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    start.wait()
    c.close()
    for t in threads:
        t.join()
    assert set(errors) <= {"Attempt to use ZIP archive that was already closed"}


# ------------------------------------------------------------ atomicity


CHILD = r"""
import sys
sys.path.insert(0, {root!r})
from quorlib.format.container import write_container
from quorlib.format.manifest import ChunkEntry, Manifest
from quorlib.format.meta import Meta
names = ["chunks/t0000_y0000_x%04d.qrvac" % i for i in range(4)]
manifest = Manifest(chunks=[ChunkEntry(id=[0, 0, i], bounds={{}}, file=n) for i, n in enumerate(names)])
chunks = [(n, bytes([i]) * (48 << 20)) for i, n in enumerate(names)]
while True:
    write_container({target!r}, Meta(shape=[9, 9, 9, 9]), manifest, chunks)
"""


def test_killed_writer_leaves_old_container_intact(written):
    path, (_, _, chunks, _) = written
    before = path.read_bytes()
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(root=PACKAGE_ROOT, target=str(path))])
    try:
        while not temporaries(path.parent, f"cube.qrva.{child.pid}."):
            assert child.poll() is None, "the writer died on its own"
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == -signal.SIGKILL
    assert path.read_bytes() == before
    assert is_qrva_container(path)
    with Container(path) as c:
        assert c.meta.shape == [1, 4, 12, 2]
        assert all(c.read_chunk(n) == d for n, d in chunks.items())
    # The killed writer's temporary is still there; the next write clears it.
    assert temporaries(path.parent, f"cube.qrva.{child.pid}.")
    meta, manifest = make_records(0)
    write_container(path, meta, manifest, [])
    assert not temporaries(path.parent)
