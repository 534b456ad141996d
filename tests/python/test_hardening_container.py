"""Containers and archives from hostile authors and careless callers: special
files, fork, concurrent writers, extraction over existing files, overlapping
entries, oversized records, and entries compressed with bzip2 or LZMA."""
import os
import struct
import subprocess
import sys
import textwrap
import threading
import zipfile
import zlib
from pathlib import Path

import pytest

from quorlib.exceptions import BadArchiveError
from quorlib.format.container import (Container, extract_container, is_qrva_container, package_folder,
                                      write_container)
from quorlib.format.manifest import ChunkEntry, Manifest
from quorlib.format.meta import Meta
from child_env import SANITIZER, child_env, run_limited

# Generous bound for subprocess scenarios that would otherwise hang for ever.
HANG = 120


def run_python(code, timeout=HANG):
    """Runs code in a fresh interpreter with the package importable; a crash
    or a hang fails the calling test instead of the whole run."""
    env = child_env()
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung")


def records(names):
    manifest = Manifest(chunks=[ChunkEntry(id=[0, 0, i], bounds={}, file=n) for i, n in enumerate(names)])
    return Meta(shape=[1, 2, 2, 1]), manifest


def names_of(n):
    return [f"chunks/t0000_y0000_x{i:04d}.qrvac" for i in range(n)]


def temporaries(folder):
    return sorted(p.name for p in Path(folder).iterdir() if p.name.startswith(".") and p.name.endswith(".part"))


# --------------------------------------------------------- special files


@pytest.mark.parametrize("call", [
    "Container(p)",
    "Container.open(p)",
    "extract_container(p, d)",
])
def test_fifo_is_refused_without_blocking(tmp_path, call):
    fifo = tmp_path / "pipe.qrva"
    os.mkfifo(fifo)
    r = run_python(f"""
        from quorlib.format.container import Container, extract_container
        p, d = {str(fifo)!r}, {str(tmp_path / "out")!r}
        try:
            {call}
        except ValueError as e:
            print("refused:", e)
    """, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"refused: '{fifo}' is not a regular file"


def test_fifo_is_no_container_and_no_packed_file(tmp_path):
    fifo = tmp_path / "pipe.qrva"
    os.mkfifo(fifo)
    folder = tmp_path / "folder"
    folder.mkdir()
    meta, manifest = records([])
    (folder / "meta.json").write_bytes(meta.to_json())
    (folder / "manifest.json").write_bytes(manifest.to_json())
    os.mkfifo(folder / "sidecar.bin")
    r = run_python(f"""
        from quorlib.format.container import is_qrva_container, package_folder, Container
        print(is_qrva_container({str(fifo)!r}))
        out = package_folder({str(folder)!r})
        with Container(out) as c:
            print(c.has_sidecar("sidecar.bin"))
    """, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "False"]


# ------------------------------------------------------------------ fork


# A child script's helper: forks `forks` children while `threads` threads run spin(k, stop) until the event `stop`
# is set; a child exits 0 where child_ok() holds. A child that hangs is ended here, so none outlives the test, and
# counts as failed with the others: the number of failed children is returned.
FAILED_FORKS = textwrap.dedent("""
    import os, threading, time
    def failed_forks(spin, child_ok, threads=3, forks=20):
        stop = threading.Event()
        running = [threading.Thread(target=spin, args=(k, stop)) for k in range(threads)]
        for t in running:
            t.start()
        failures = 0
        for _ in range(forks):
            pid = os.fork()
            if pid == 0:
                os._exit(0 if child_ok() else 3)
            for _ in range(2000):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.01)
            else:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                status = -1
            failures += status != 0
        stop.set()
        for t in running:
            t.join()
        return failures
""")


def test_forked_child_reads_while_parent_threads_held_the_lock(tmp_path):
    names = names_of(2)
    meta, manifest = records(names)
    path = write_container(tmp_path / "big.qrva", meta, manifest, [(n, os.urandom(8 << 20)) for n in names])
    r = run_python(FAILED_FORKS + textwrap.dedent(f"""
        import io
        from quorlib.format.container import Container
        for src in ({str(path)!r}, io.BytesIO(open({str(path)!r}, "rb").read())):
            c = Container(src)
            want = c.read_chunk({names[1]!r})
            def spin(k, stop):
                while not stop.is_set():
                    c.read_chunk({names[0]!r})
            print(failed_forks(spin, lambda: c.read_chunk({names[1]!r}) == want))
    """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "0"]


# ------------------------------------------------------ concurrent writers


def test_concurrent_writers_never_lose_the_target(tmp_path):
    names = names_of(3)
    meta, manifest = records(names)
    target = tmp_path / "shared.qrva"
    write_container(target, meta, manifest, [(n, b"old" * 1000) for n in names])
    errors = []

    def writer(k):
        try:
            for _ in range(15):
                write_container(target, meta, manifest, [(n, bytes([k]) * 200_000) for n in names])
        except Exception as e:  # noqa: BLE001 - every failure is reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    # Meanwhile the target is always a whole container.
    while any(t.is_alive() for t in threads):
        with Container(target) as c:
            blobs = {c.read_chunk(n) for n in names}
            assert len(blobs) == 1
    for t in threads:
        t.join()
    assert errors == []
    with Container(target) as c:
        assert len({c.read_chunk(n) for n in names}) == 1
    assert not temporaries(tmp_path)


def test_writer_paused_mid_write_keeps_its_data_and_the_old_target(tmp_path):
    """A second writer starting while the first is stopped leaves the first
    one's temporary alone; both complete and the last rename wins."""
    names = names_of(2)
    meta, manifest = records(names)
    target = tmp_path / "cube.qrva"
    write_container(target, meta, manifest, [(n, b"old") for n in names])
    r = run_python(f"""
        import ctypes, os, signal, sys, time
        from pathlib import Path
        from quorlib.format.container import write_container, Container
        from quorlib.format.manifest import ChunkEntry, Manifest
        from quorlib.format.meta import Meta
        names = {names!r}
        manifest = Manifest(chunks=[ChunkEntry(id=[0, 0, i], bounds={{}}, file=n) for i, n in enumerate(names)])
        target = Path({str(target)!r})
        pid = os.fork()
        if pid == 0:
            # Dies with this script, even while stopped, should the script be ended.
            ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
            write_container(target, Meta(shape=[1, 1, 1, 1]), manifest, [(n, b"A" * (64 << 20)) for n in names])
            os._exit(0)
        mine = f".cube.qrva.{{pid}}."
        while not any(p.name.startswith(mine) for p in target.parent.iterdir()):
            pass
        os.kill(pid, signal.SIGSTOP)
        write_container(target, Meta(shape=[2, 2, 2, 2]), manifest, [(n, b"B") for n in names])
        assert Container(target).meta.shape == [2, 2, 2, 2]
        assert any(p.name.startswith(mine) for p in target.parent.iterdir()), "the paused writer lost its file"
        os.kill(pid, signal.SIGCONT)
        _, status = os.waitpid(pid, 0)
        c = Container(target)
        print(status, c.meta.shape, c.read_chunk(names[0]) == b"A" * (64 << 20))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "[1,", "1,", "1,", "1]", "True"]
    assert not temporaries(tmp_path)


# -------------------------------------------------------------- extraction


def test_extract_into_the_archives_own_folder_and_over_hard_links(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    src = d / "cube.qrva"
    big = os.urandom(3 << 20)
    with zipfile.ZipFile(src, "w") as z:
        z.writestr("later.bin", big)
        z.writestr("linked.txt", b"from the archive")
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"untouched")
    os.link(outside, d / "linked.txt")
    assert extract_container(src, d) == d
    assert (d / "later.bin").read_bytes() == big
    assert (d / "linked.txt").read_bytes() == b"from the archive"
    assert outside.read_bytes() == b"untouched"
    assert not temporaries(d)
    # An entry named like the archive would replace the user's container: refused before anything is written.
    with zipfile.ZipFile(src, "a") as z:
        z.writestr("new.txt", b"new")
        z.writestr("cube.qrva", b"inner entry")
    archive = src.read_bytes()
    with pytest.raises(ValueError, match=r"^refusing to extract entry 'cube.qrva' over the archive being read \("):
        extract_container(src, d)
    assert src.read_bytes() == archive and not (d / "new.txt").exists() and not temporaries(d)


# ----------------------------------------------------- blow-up archives


def overlapping_zip(n, kernel_size):
    """n entries whose data all run through one shared deflate stream: each
    entry's data quotes the local headers after it as stored blocks."""
    kernel_out = b"\0" * kernel_size
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    kernel = co.compress(kernel_out) + co.flush()
    names = [b"f%03d" % i for i in range(n)]
    headers = [struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, 0, 0, 0, len(nm), 0) + nm for nm in names]
    body, offsets = b"", []
    for i in range(n):
        offsets.append(len(body))
        body += headers[i]
        if i + 1 < n:
            body += b"\x00" + struct.pack("<HH", len(headers[i + 1]), 0xFFFF ^ len(headers[i + 1]))
    body += kernel
    central = b""
    for i in range(n):
        quoted = b"".join(headers[i + 1:])
        crc = zlib.crc32(kernel_out, zlib.crc32(quoted))
        csize = len(body) - offsets[i] - len(headers[i])
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, csize,
                               len(quoted) + kernel_size, len(names[i]), 0, 0, 0, 0, 0, offsets[i]) + names[i]
    return body + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), len(body), 0)


def test_overlapping_entries_are_refused(tmp_path):
    src = tmp_path / "bomb.zip"
    src.write_bytes(overlapping_zip(20, 1 << 20))
    with pytest.raises(zipfile.BadZipFile, match="Overlapped entries"):  # Python's own reader agrees
        zipfile.ZipFile(src).read("f000")
    out = tmp_path / "out"
    with pytest.raises(BadArchiveError, match=r"Overlapped entries: 'f000' \(possible zip bomb\)"):
        extract_container(src, out)
    assert list(out.iterdir()) == []
    # The last entry's data really ends at the directory; it alone is whole.
    buf = zipfile.ZipFile(src).read("f019")
    assert buf == b"\0" * (1 << 20)


@pytest.mark.parametrize("entry", ["meta.json", "manifest.json"])
def test_oversized_records_are_refused_before_reading(tmp_path, entry):
    path = tmp_path / "bomb.qrva"
    meta, manifest = records([])
    good = {"meta.json": meta.to_json(), "manifest.json": manifest.to_json()}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in good.items():
            if name != entry:
                z.writestr(name, data)
                continue
            with z.open(name, "w", force_zip64=True) as f:
                for _ in range(65):
                    f.write(b" " * (1 << 20))
                f.write(data)
    assert path.stat().st_size < 1 << 20
    with pytest.raises(ValueError) as err:
        Container(path)
    assert str(err.value) == f"{path}: {entry} is {65 * (1 << 20) + len(good[entry])} bytes, more than the 67108864 allowed"


def test_compressed_entries_grow_only_with_real_output(tmp_path):
    """A deflated sidecar whose directory claims far more than its stream
    holds fails on the short data, not on a huge allocation."""
    meta, manifest = records([])
    path = tmp_path / "liar.qrva"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("meta.json", meta.to_json())
        z.writestr("manifest.json", manifest.to_json())
        z.writestr("side.bin", os.urandom(1 << 20), compress_type=zipfile.ZIP_DEFLATED)
    raw = bytearray(path.read_bytes())
    central = raw.rindex(b"PK\x01\x02")
    assert raw[central + 46:central + 54] == b"side.bin"
    csize = struct.unpack_from("<I", raw, central + 20)[0]
    struct.pack_into("<I", raw, central + 24, csize * 1000)  # ~1 GB, within deflate's 1032:1
    path.write_bytes(bytes(raw))
    r = run_python(f"""
        from quorlib.format.container import Container
        c = Container({str(path)!r})
        try:
            c.read_sidecar("side.bin")
        except ValueError as e:
            print(type(e).__name__, "fewer bytes" in str(e))
        # The peak of this process alone (ru_maxrss would include the parent's).
        peak_kib = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
        print(peak_kib < 200 * 1024)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["BadArchiveError", "True", "True"]


# ------------------------------------------------- bzip2 and LZMA entries


@pytest.mark.parametrize("method", [zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA])
def test_container_with_bzip2_and_lzma_entries(tmp_path, method):
    names = names_of(2)
    meta, manifest = records(names)
    blobs = {names[0]: os.urandom(100_000) + b"\0" * 500_000, names[1]: b""}
    path = tmp_path / "packed.qrva"
    with zipfile.ZipFile(path, "w", compression=method) as z:
        z.writestr("meta.json", meta.to_json())
        z.writestr("manifest.json", manifest.to_json())
        for name, data in blobs.items():
            z.writestr(name, data)
        z.writestr("metrics.json", b'{"bands": []}')
    assert is_qrva_container(path)
    with Container(path) as c:
        assert c.meta.shape == [1, 2, 2, 1]
        assert all(c.read_chunk(n) == d for n, d in blobs.items())
        assert c.chunk_size(names[0]) == len(blobs[names[0]])
        assert c.read_sidecar("metrics.json") == b'{"bands": []}'
    out = extract_container(path, tmp_path / "out")
    assert (out / names[0]).read_bytes() == blobs[names[0]]
    back = package_folder(out, tmp_path / "again.qrva")
    with Container(back) as c:
        assert c.read_chunk(names[0]) == blobs[names[0]]


@pytest.mark.parametrize("method", [zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA])
def test_corrupt_bzip2_and_lzma_entries_are_bad_archives(tmp_path, method):
    path = tmp_path / "bad.zip"
    data = os.urandom(50_000)
    with zipfile.ZipFile(path, "w", compression=method) as z:
        z.writestr("x", data)
    raw = bytearray(path.read_bytes())
    start = 30 + 1 + 9 + 200  # well inside the compressed data
    raw[start:start + 16] = bytes(16)
    path.write_bytes(bytes(raw))
    with pytest.raises(BadArchiveError, match="'x'"):
        extract_container(path, tmp_path / "out")


@pytest.mark.parametrize("method", [zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA])
def test_bzip2_and_lzma_bombs_are_refused_before_decoding(tmp_path, method):
    """16 MiB of zeros packs into a few hundred bytes of bzip2 (or a few KB of LZMA): beyond deflate's 1032:1, so
    the chunk is refused by every reader before anything is decoded or written."""
    names = names_of(1)
    meta, manifest = records(names)
    path = tmp_path / "bomb.qrva"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("meta.json", meta.to_json())
        z.writestr("manifest.json", manifest.to_json())
        z.writestr(names[0], bytes(16 << 20), compress_type=method)
    assert path.stat().st_size < 8000
    out = tmp_path / "out"
    r = run_python(f"""
        from quorlib.format.container import Container, extract_container
        for call in (lambda: Container({str(path)!r}).read_chunk({names[0]!r}),
                     lambda: extract_container({str(path)!r}, {str(out)!r})):
            try:
                call()
                print("read")
            except ValueError as e:
                print(type(e).__name__, "is more than 1032 times its compressed size" in str(e))
        peak_kib = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
        print(peak_kib < 100 * 1024)
    """)
    assert r.returncode == 0, r.stderr
    told = r.stdout.split()
    assert told[:4] == ["BadArchiveError", "True", "BadArchiveError", "True"]
    if not SANITIZER:  # the sanitized core alone is more resident memory than the bound
        assert told[4] == "True"
    assert not out.exists() or list(out.iterdir()) == []


def duplicated(tmp_path, name):
    """A container in which two entries are named `name` (for "meta.json": the second one declares another shape)."""
    path = tmp_path / "dup.qrva"
    meta, manifest = records([])
    with zipfile.ZipFile(path, "w") as z, pytest.warns(UserWarning, match="Duplicate name"):
        z.writestr("meta.json", meta.to_json())
        z.writestr("manifest.json", manifest.to_json())
        if name != "meta.json":
            z.writestr(name, b"first")
        z.writestr(name, Meta(shape=[9, 9, 9, 9]).to_json() if name == "meta.json" else b"second")
    return path


@pytest.mark.parametrize("call", [
    lambda p, d: Container(p),
    lambda p, d: Container(open(p, "rb")),
    lambda p, d: extract_container(p, d),
    lambda p, d: __import__("quorlib").open(str(p)),
    lambda p, d: __import__("quorlib.reader.reader", fromlist=["x"]).QRVAReader(str(p), mode="native_cpu").load(),
    lambda p, d: __import__("quorlib.overview", fromlist=["x"]).strip_overview(p, verbose=False),
])
@pytest.mark.parametrize("name", ["meta.json", "overview.tif"])
def test_repeated_entry_names_are_refused_by_every_reader(tmp_path, call, name):
    path = duplicated(tmp_path, name)
    with zipfile.ZipFile(path) as z:
        assert [i.filename for i in z.infolist()].count(name) == 2  # Python's reader takes the last one
    before = path.read_bytes()
    with pytest.raises(ValueError, match=f"Duplicate entry name '{name}' in the archive"):
        call(path, tmp_path / "out")
    assert is_qrva_container(path) is False
    assert path.read_bytes() == before
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


# --------------------------------------------------------- a long manifest

def long_manifest(n, first_bad):
    """A compact manifest.json of n entries (about 140 bytes each); the first lacks its file name when first_bad."""
    entry = ('{{"id":[0,0,{i}],"bounds":{{"time":[0,4],"y":[0,16],"x":[{i},{j}]}},'
             '"file":"chunks/t0000_y0000_x{i:06d}.qrvac","size_bytes":2727}}')
    entries = [entry.format(i=i, j=i + 1) for i in range(n)]
    if first_bad:
        entries[0] = entries[0].replace('"file":', '"name":')
    return ('{"chunk_grid":{"time":{"n":1,"regular":true,"size":4},"y":{"n":1,"regular":true,"size":16},'
            '"x":{"n":%d,"regular":true,"size":1}},"chunks":[' % n + ",".join(entries) +
            '],"overlap":0,"t_overlap":0}').encode()


@pytest.mark.parametrize("first_bad", [True, False], ids=["bad first entry", "all entries good"])
def test_a_long_manifest_is_parsed_entry_by_entry(tmp_path, first_bad):
    """100,000 entries: a bad first entry stops the conversion there, and the parse holds little beyond the text;
    a good manifest of that length still opens."""
    n = 100_000
    manifest = long_manifest(n, first_bad)
    assert len(manifest) > 13_000_000
    path = tmp_path / "long.qrva"
    with zipfile.ZipFile(Path(__file__).parent / "data" / "int8_per_tensor.qrva") as src, \
            zipfile.ZipFile(path, "w") as out:
        out.writestr("meta.json", src.read("meta.json"))
        out.writestr("manifest.json", manifest)
    done, peak = run_limited(f"""
        from quorlib.format.container import Container
        base = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM:"))
        try:
            with Container({str(path)!r}) as c:
                print("read", len(c.manifest.chunks))
        except (KeyError, TypeError, ValueError) as e:
            print(type(e).__name__, e)
        print("base", base)
    """, seconds=120, memory_mib=4096)
    assert done is not None and done.returncode == 0, done and done.stderr[-2000:]
    lines = done.stdout.splitlines()
    base = int(lines[-2].split()[1])
    assert lines[-3] == ("KeyError 'file'" if first_bad else f"read {n}")
    print(f"manifest {len(manifest)} bytes, open peak {(peak - base) / 2**20:.1f} MiB above the interpreter's")
    if SANITIZER:  # the sanitizer's shadow memory and quarantine inflate the peak
        return
    if first_bad:
        # Refused at its first entry: the text read once, nothing built from it.
        assert peak - base < 2 * len(manifest)
    else:
        # The core's entries cost about their text, and become Python records one at a time: the records
        # (about 1.1 KB each) are most of the peak, which once held every entry as values twice over as well.
        assert peak - base < 16 * len(manifest)


# --------------------------------------------------------- packaging over its own inputs

@pytest.mark.parametrize("inside", ["meta.json", "manifest.json", "chunk", "sidecar", "link to meta.json"])
def test_package_folder_refuses_an_output_that_is_one_of_its_inputs(tmp_path, inside):
    folder = Path(extract_container(Path(__file__).parent / "data" / "int8_per_tensor.qrva", tmp_path / "unpacked"))
    (folder / "notes.txt").write_text("a sidecar")
    chunk = next((folder / "chunks").iterdir())
    if inside == "link to meta.json":
        target = tmp_path / "elsewhere.qrva"
        target.symlink_to(folder / "meta.json")
    else:
        target = {"meta.json": folder / "meta.json", "manifest.json": folder / "manifest.json", "chunk": chunk,
                  "sidecar": folder / "notes.txt"}[inside]
    before = {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    with pytest.raises(ValueError, match="^the output .* is the input .* of the folder .*: choose another output path$"):
        package_folder(folder, target)
    assert {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()} == before
    # The folder still packs.
    assert is_qrva_container(package_folder(folder, tmp_path / "ok.qrva"))


# --------------------------------------------------------- residual sections whose frames alias

RESIDUAL_BASE = Path(__file__).parent / "data" / "int8_per_tensor-rectified.qrva"  # one chunk of 4 x 16 x 16 x 2


def residual_section(grid, offsets, records):
    """A residual section of `grid` (T, H, W, C): its frames start at `offsets` of the record area that `records`
    (bytes) make one after another."""
    area = b"".join(records)
    head = struct.pack("<IB4iI", 0, 1, *grid, len(offsets) + 1)
    return head + struct.pack(f"<{len(offsets) + 1}Q", *offsets, len(area)) + area


@pytest.fixture(scope="module")
def zero_record():
    """A frame record of 16,777,216 corrections, all at position 0 and of value 0: 64 MiB of position deltas and
    32 MiB of values that compress to about 7 KB."""
    import lzma
    from quorlib.utils.compression import fast_compress
    count = 1 << 24
    positions = fast_compress(bytes(4 * count))
    values = lzma.compress(bytes(2 * count), format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)
    return (struct.pack("<fI", 1.0, len(positions)) + positions + struct.pack("<II", count, len(values)) + values)


ALIASED_SECTIONS = {
    # 200 frames, all naming one record, for a chunk of 4 frames.
    "more frames than the chunk, naming one record": (
        lambda rec: residual_section((200, 16, 16, 2), [0] * 200, [rec]),
        "chunk residual section is 200x16x16x2 for a 4x16x16x2 chunk"),
    "the chunk's frames naming one record": (
        lambda rec: residual_section((4, 16, 16, 2), [0] * 4, [rec]), "frame 0 runs past its record"),
    "records of more corrections than values": (
        lambda rec: residual_section((4, 16, 16, 2), [i * len(rec) for i in range(4)], [rec] * 4),
        "frame 0 stores 16777216 corrections for 512 values"),
}


@pytest.mark.parametrize("case", list(ALIASED_SECTIONS))
def test_residual_sections_are_checked_before_they_are_decompressed(tmp_path, zero_record, case):
    """Frame records that alias one another or claim more corrections than their frame has values are refused
    from the section's header and offsets alone: loading the chunk decompresses none of them."""
    from quorlib.format.chunk_codec import read_chunk_bytes, write_chunk_bytes
    build, message = ALIASED_SECTIONS[case]
    with Container(RESIDUAL_BASE) as c:
        meta, manifest = c.meta, c.manifest
        name = manifest.chunks[0].file
        stored = read_chunk_bytes(c.read_chunk(name))
    blob = write_chunk_bytes(stored.chunk_meta, stored.weights_bytes, stored.mask_bytes, build(zero_record))
    path = write_container(tmp_path / "aliased.qrva", meta, manifest, [(name, blob)])
    assert path.stat().st_size < 100_000
    done, peak = run_limited(f"""
        from quorlib.reader.reader import ChunkLoadError, QRVAReader
        base = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM:"))
        try:
            QRVAReader({str(path)!r}, mode="native_cpu").load()
        except ChunkLoadError as e:
            print("refused:", e)
        print("base", base)
    """, seconds=120, memory_mib=4096)
    assert done is not None and done.returncode == 0, done and done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert lines[-3].startswith("refused:") and message in lines[-3], lines[-3]
    if not SANITIZER:  # the sanitizer's shadow memory and quarantine inflate the peak
        assert peak - int(lines[-2].split()[1]) < 32 << 20


# --------------------------------------------------------- a residual track that corrects every value

DENSE_FRAMES, DENSE_SIZE = 100, 512


@pytest.fixture(scope="module")
def densely_corrected(tmp_path_factory):
    """A valid container of one 100 x 512 x 512 x 2 chunk (the residual base's model, no mask) whose residual section
    corrects every value of every frame by 0.001: 52 million corrections, 600 MiB as a decoded track, in records of
    about 500 bytes each."""
    import lzma
    from quorlib.format.chunk_codec import ChunkMeta, read_chunk_bytes, write_chunk_bytes
    from quorlib.utils.compression import fast_compress
    frames, size = DENSE_FRAMES, DENSE_SIZE
    with Container(RESIDUAL_BASE) as c:
        meta, manifest = c.meta.to_dict(), c.manifest.to_dict()
        name = c.manifest.chunks[0].file
        stored = read_chunk_bytes(c.read_chunk(name))
    bands = meta["shape"][3]
    count = size * size * bands
    positions = fast_compress(bytes(4) + struct.pack("<i", 1) * (count - 1))
    values = lzma.compress(struct.pack("<h", 1) * count, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)
    record = struct.pack("<fI", 0.001, len(positions)) + positions + struct.pack("<II", count, len(values)) + values
    section = residual_section((frames, size, size, bands), [t * len(record) for t in range(frames)],
                               [record] * frames)
    meta["shape"] = [frames, size, size, bands]
    meta["time"] = None
    manifest["chunk_grid"] = {axis: {"n": 1, "regular": True, "size": n}
                              for axis, n in (("time", frames), ("y", size), ("x", size))}
    manifest["chunks"][0]["bounds"] = {"time": [0, frames], "y": [0, size], "x": [0, size]}
    cm = stored.chunk_meta.to_dict()
    cm["train_time_range"]["n_frames"] = frames
    cm["residual_info"]["outlier_count"] = frames * count
    blob = write_chunk_bytes(ChunkMeta.from_dict(cm), stored.weights_bytes, b"", section)
    path = write_container(tmp_path_factory.mktemp("dense") / "dense.qrva", Meta.from_dict(meta),
                           Manifest.from_dict(manifest), [(name, blob)])
    assert path.stat().st_size < 100_000
    return path


DENSE_READS = {
    "one frame": "ds.read(time=0)",
    "a pixel's series": "ds.series(rowcol=(3, 4))",
    "a window of every frame": f"ds.read(time=list(range({DENSE_FRAMES})), window=(0, 0, 8, 8))",
}


@pytest.mark.parametrize("read", list(DENSE_READS))
def test_a_read_holds_the_corrections_of_its_own_frames(densely_corrected, read):
    """A read decodes the corrections of the frames it returns, and of no other frame, holding those of 32 MiB of
    frames at a time: the one-frame read of a chunk that corrects every value holds its 6 MiB frame, not the whole
    600 MiB track, and reads of every frame hold a run of them at a time."""
    done, peak = run_limited(f"""
        import numpy as np
        import quorlib
        import quorlib.dataset.dataset
        base = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM:"))
        ds = quorlib.open({str(densely_corrected)!r})
        got = {DENSE_READS[read]}
        print("shape", got.shape)
        if {read == "one frame"}:
            plain = ds.read(time=0, add_residuals=False)
            print("corrected by", float(np.min(got - plain)), float(np.max(got - plain)))
        else:  # frames read run by run read as each frame alone
            window = (4, 3, 1, 1) if got.ndim == 2 else (0, 0, 8, 8)
            alone = [ds.read(time=t, window=window).reshape(got[t].shape) for t in (0, 37, {DENSE_FRAMES - 1})]
            print("alone", all(a.tobytes() == got[t].tobytes() for a, t in zip(alone, (0, 37, {DENSE_FRAMES - 1}))))
        print("base", base)
    """, seconds=240, memory_mib=4096)
    assert done is not None and done.returncode == 0, done and done.stderr[-2000:]
    lines = done.stdout.splitlines()
    base = int(lines[-2].split()[1])
    shapes = {"one frame": (DENSE_SIZE, DENSE_SIZE, 2), "a pixel's series": (DENSE_FRAMES, 2),
              "a window of every frame": (DENSE_FRAMES, 8, 8, 2)}
    assert lines[0] == f"shape {shapes[read]}"
    if read == "one frame":
        low, high = map(float, lines[1].split()[2:])
        assert low == pytest.approx(0.001, abs=1e-6) and high == pytest.approx(0.001, abs=1e-6)
    else:
        assert lines[1] == "alone True"
    print(f"{read}: peak {(peak - base) / 2**20:.1f} MiB above the interpreter's")
    if not SANITIZER:  # the sanitizer's shadow memory and quarantine inflate the peak
        assert peak - base < 96 << 20


def test_a_forked_child_reads_the_corrections_its_parent_kept(tmp_path):
    """A chunk of few corrections keeps the frames its reads decoded, under a lock: a child forked while the parent's
    threads read them reads its own, and none hangs."""
    r = run_python(FAILED_FORKS + textwrap.dedent(f"""
        from quorlib.reader.reader import QRVAReader
        r = QRVAReader({str(RESIDUAL_BASE)!r}, mode="native_cpu")
        r.load()
        series = lambda: [r.reconstruct_pixel_series(row=y, col=y).tobytes() for y in range(16)]
        want = series()
        def spin(k, stop):
            while not stop.is_set():
                r.reconstruct_pixel_series(row=k, col=k)
        print(failed_forks(spin, lambda: series() == want), r.has_residuals)
    """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "True"]
