"""What a tiled run leaves and says: no seams at chunk borders on read-back, runs restricted to some tiles,
the printed progress, summary and quality lines, and the overview baked into the container."""

import contextlib
import io
import json
import re

import numpy as np
import pytest

import quorlib
from quorlib import overview
from quorlib.format.container import Container
from quorlib.tiled import encoder as te

from test_tiled_encoder import BANDS, FRAMES, SIZE, SIZES, cube_folder, run  # noqa: F401  (fixture)

# Enough training for the fit to be meaningful at a seam; still well under a second per chunk.
FITTED = dict(SIZES, train_mode="native_cpu", train_dtype="float32", epochs=40, batch_size=2048, early_stop=False,
              lr=0.01)
SEAM = SIZE // 2  # the grid of the runs below is 2 x 2 x 2: tiles of 16 pixels, time segments of 2 frames


def source_cube(folder):
    from osgeo import gdal
    frames = []
    for p in sorted(folder.glob("*.tif")):
        g = gdal.Open(str(p))
        frames.append(np.moveaxis(g.ReadAsArray(), 0, -1).astype(np.float64))
        g = None
    return np.stack(frames)  # (T, H, W, C)


def captured(fn, *args, **kwargs):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = fn(*args, **kwargs)
    return result, out.getvalue()


@pytest.fixture(scope="module")
def fitted_run(cube_folder, tmp_path_factory):  # noqa: F811
    out = tmp_path_factory.mktemp("seams") / "fit.qrva"
    path, text = captured(run, cube_folder, out, params_override=FITTED, preview_max_dim=8)
    return path, text


def read_back(path, through_mosaic=False):
    with quorlib.open(str(path)) as ds:
        if not through_mosaic:
            return np.stack([np.asarray(ds.read(t=t), np.float64) for t in range(ds.n_timestamps)])
        from quorlib.viewer.mosaic_shim import MultiChunkReaderShim
        shim = MultiChunkReaderShim(ds)
        return np.stack([np.asarray(shim.reconstruct_single_frame(t), np.float64) for t in range(ds.n_timestamps)])


# ------------------------------------------------------------------ seams


def test_no_seams_at_chunk_borders(fitted_run, cube_folder):  # noqa: F811
    path, _ = fitted_run
    src = source_cube(cube_folder)
    got = read_back(path)
    assert got.shape == src.shape == (FRAMES, SIZE, SIZE, BANDS)
    np.testing.assert_allclose(read_back(path, through_mosaic=True), got, rtol=1e-5)
    err = (got - src) ** 2
    idx = np.arange(SIZE)
    near = np.abs(idx + 0.5 - SEAM) < 2  # the two pixels on each side of the spatial seam
    far = np.abs(idx + 0.5 - SEAM) > 4
    border = near[:, None] | near[None, :]
    interior = far[:, None] & far[None, :]
    rmse = lambda sel: float(np.sqrt(err[:, sel].mean()))  # noqa: E731
    spread = float(src.max() - src.min())
    assert rmse(interior) < 0.1 * spread  # the fit itself is meaningful
    # Spatial seam: halos and feathering keep the border within twice the interior's error.
    assert rmse(border) <= 2.0 * rmse(interior), (rmse(border), rmse(interior))
    # Time seam between the segments [0, 2) and [2, 4): the frames on it against the outer frames.
    frame_rmse = np.sqrt(err.reshape(FRAMES, -1).mean(axis=1))
    assert frame_rmse[1:3].max() <= 2.0 * frame_rmse[[0, 3]].max(), frame_rmse.tolist()
    # No step across the seam beyond the source's own step there.
    step_got = np.abs(got[:, :, SEAM] - got[:, :, SEAM - 1]).mean()
    step_src = np.abs(src[:, :, SEAM] - src[:, :, SEAM - 1]).mean()
    neighbours = np.abs(got[:, :, SEAM - 2] - got[:, :, SEAM - 3]).mean()
    assert step_got <= max(2.0 * step_src, 2.0 * neighbours)


# ------------------------------------------------------------------ only_tiles


@pytest.mark.parametrize("only,ids", [
    ([[0, 1]], [[0, 0, 1], [1, 0, 1]]),
    ([(1, 0), [0, 1]], [[0, 0, 1], [0, 1, 0], [1, 0, 1], [1, 1, 0]]),
])
def test_only_tiles_restricts_training_and_container(cube_folder, tmp_path, monkeypatch, only, ids):  # noqa: F811
    real, trained = te._train_chunk, []
    monkeypatch.setattr(te, "_train_chunk", lambda *a, **k: trained.append(a[17].name) or real(*a, **k))
    path, text = captured(run, cube_folder, tmp_path / "only.qrva", only_tiles=only, bake_preview=False)
    names = ["t%04d_y%04d_x%04d.qrvac" % tuple(i) for i in ids]
    assert sorted(n.split(".qrvac")[0].lstrip(".") + ".qrvac" for n in trained) == names
    printed = re.findall(r"^\[encode_tiled\] chunk (\[\d+, \d+, \d+\]) ", text, re.M)
    assert printed == [str(i) for i in ids]
    assert "skip existing" not in text and "all nodata" not in text
    assert f"\n\n[encode_tiled] {len(ids)} chunks trained, " in text
    with Container.open(str(path)) as k:
        m = k.manifest
        assert [list(c.id) for c in m.chunks] == ids
        assert [c.file for c in m.chunks] == ["chunks/" + n for n in names]
        # The chunk grid still describes the whole grid.
        assert [(m.chunk_grid[a].n, m.chunk_grid[a].size) for a in ("time", "y", "x")] == [(2, 2), (2, 16), (2, 16)]
        assert k.has_sidecar("metrics.json") == bool(ids)
    if ids:
        got = read_back(path)
        src = source_cube(cube_folder)
        covered = got[:, :16, 16:]
        assert np.isfinite(covered).all()
        assert np.sqrt(((covered - src[:, :16, 16:]) ** 2).mean()) < 0.25 * float(src.max() - src.min())


# ------------------------------------------------------------------ printed lines


MB, MIN = r"\d+\.\d", r"\d+\.\d"
FLOAT4, DB = r"\d+\.\d{4}", r"-?\d+\.\d{2}dB"


def line_table(out):
    return [
        (r"\[encode_tiled\] geotiff_folder input 4x32x32x2 \(uint16\) -> 2 t-seg x 2 row x 2 col = 8 chunks", 1),
        (r"\[encode_tiled\]   row sizes: \[16, 16\]", 1),
        (r"\[encode_tiled\]   col sizes: \[16, 16\]", 1),
        (r"\[encode_tiled\]   t  sizes: \[2, 2\]", 1),
        # Time halo of one frame on the inner side only, two pixels of spatial halo clipped at the cube's edge.
        (rf"\[encode_tiled\] chunk \[0, 0, 0\] 3x18x18 \+2px\+1f halo -> {MB} MB / {MIN} min", 1),
        (rf"\[encode_tiled\] chunk \[1, 1, 1\] 3x18x18 \+2px\+1f halo -> {MB} MB / {MIN} min", 1),
        (rf"\[encode_tiled\] chunk \[\d, \d, \d\] 3x18x18 \+2px\+1f halo -> {MB} MB / {MIN} min", 8),
        # Beside each chunk's line: where the run is, and how long the chunks left take at the pace so far.
        (rf"\[encode_tiled\]   chunk ([1-7]) of 8; about {MIN} min for the [1-7] left", 7),
        (r"\[encode_tiled\]   chunk 8 of 8", 1),
        (r"", 1),  # the summary's leading empty line
        (rf"\[encode_tiled\] 8 chunks trained, {MB} MB, {MIN} min", 1),
        (rf"\[encode_tiled\] assembling -> {re.escape(str(out))}", 1),
        # The counts of a grid with a halo include the halo samples, and the line says so.
        (rf"\[encode_tiled\]   quality band_1: RMSE={FLOAT4} PSNR={DB} n=\d+ incl\. halo samples \(sampled\(.+\)\)", 1),
        (rf"\[encode_tiled\]   quality band_2: RMSE={FLOAT4} PSNR={DB} n=\d+ incl\. halo samples \(sampled\(.+\)\)", 1),
        (rf"\[encode_tiled\] done\. {re.escape(str(out))}  \({MB} MB\)", 1),
        (r"\[overview\] baked .*", 1),
        (rf"\[encode_tiled\] with its overview: {re.escape(str(out))}  \({MB} MB\)", 1),
    ]


def test_printed_lines_of_a_run(fitted_run):
    path, text = fitted_run
    lines = text.splitlines()
    for pattern, count in line_table(path):
        assert sum(bool(re.fullmatch(pattern, line)) for line in lines) == count, pattern
    tiled = [line for line in lines if line.startswith("[encode_tiled]")]
    assert tiled[0].startswith("[encode_tiled] geotiff_folder input") and tiled[-2].startswith("[encode_tiled] done. ")
    # The last line gives the size of the file as it stays, after the overview was baked into it.
    assert tiled[-1] == f"[encode_tiled] with its overview: {path}  ({path.stat().st_size / 1048576:.1f} MB)"
    progress = [line for line in tiled if line.startswith("[encode_tiled]   chunk ")]
    assert [int(line.split()[2]) for line in progress] == list(range(1, 9))
    assert [line.split("left")[0].split()[-1] for line in progress[:-1]] == [str(8 - k) for k in range(1, 8)]
    order = [re.search(r"chunk (\[[\d, ]+\])", line).group(1) for line in tiled if "] chunk [" in line]
    assert order == [str([t, r, c]) for t in range(2) for r in range(2) for c in range(2)]
    # The quality lines agree with the sidecar they are printed from.
    with Container.open(str(path)) as k:
        m = json.loads(k.read_sidecar("metrics.json"))
    for band in m["bands"]:
        assert (f"[encode_tiled]   quality {band['band']}: RMSE={band['rmse']:.4f} PSNR={band['psnr']:.2f}dB "
                f"n={band['n_valid']} incl. halo samples ({m['source']})") in lines


@pytest.mark.parametrize("kw,halo,dims", [
    (dict(overlap=0, t_overlap=0), "", "2x16x16"),
    (dict(overlap=3, t_overlap=0), "+3px halo ", "2x19x19"),
    (dict(overlap=0, t_overlap=1), "+1f halo ", "3x16x16"),
    (dict(overlap=2, t_overlap=1, t_tile_size=-1), "+2px halo ", "4x18x18"),
])
def test_chunk_line_halo_text(cube_folder, tmp_path, kw, halo, dims):  # noqa: F811
    _, text = captured(run, cube_folder, tmp_path / "h.qrva", only_tiles=[[0, 0]], bake_preview=False, **kw)
    assert re.search(rf"^\[encode_tiled\] chunk \[0, 0, 0\] {dims} {re.escape(halo)}-> {MB} MB / {MIN} min$",
                     text, re.M), text
    # The quality lines say when their counts include halo samples.
    note = " incl. halo samples" if halo else ""
    assert len(re.findall(rf"^\[encode_tiled\]   quality band_\d: .* n=\d+{note} \(sampled", text, re.M)) == 2, text


def test_skip_lines_of_a_resumed_run(tmp_path, cube_folder, monkeypatch):  # noqa: F811
    out = tmp_path / "s.qrva"
    parts = tmp_path / "s.qrva.parts"
    real, done = te._train_chunk, []

    def stop_after_one(*a, **k):
        if done:
            raise RuntimeError("stopped")
        done.append(1)
        return real(*a, **k)

    monkeypatch.setattr(te, "_train_chunk", stop_after_one)
    with pytest.raises(RuntimeError, match="stopped"):
        captured(run, cube_folder, out, only_tiles=[[0, 0], [0, 1]], t_tile_size=-1, bake_preview=False)
    monkeypatch.setattr(te, "_train_chunk", real)
    size = (parts / "t0000_y0000_x0000.qrvac").stat().st_size
    _, text = captured(run, cube_folder, out, only_tiles=[[0, 0], [0, 1]], t_tile_size=-1, bake_preview=False)
    lines = text.splitlines()
    assert f"[encode_tiled] chunk [0, 0, 0] skip existing ({size / 1048576:.1f} MB)" in lines
    assert sum(" skip existing (" in line for line in lines) == 1
    assert re.search(rf"^\[encode_tiled\] 2 chunks trained, {MB} MB, {MIN} min$", text, re.M)
    # The reused chunk counts among the chunks of the run, and the summary gives the two apart.
    assert "[encode_tiled]   chunk 1 of 2; about" not in text and "[encode_tiled]   chunk 1 of 2" in lines
    assert "[encode_tiled]   chunk 2 of 2" in lines
    assert "[encode_tiled]   of these, 1 trained in this run and 1 reused from the staged chunks of an earlier one" in lines


def test_all_nodata_run_lines(tmp_path):
    from encoder_fixtures import write_geotiff
    folder = tmp_path / "empty"
    folder.mkdir()
    for t in range(2):
        write_geotiff(folder / f"S2_2023010{t + 1}_tile.tif", [np.zeros((SIZE, SIZE), np.uint16)], nodata=0)
    out = tmp_path / "e.qrva"
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(ValueError, match="^" + re.escape(f"no observed value in {folder.resolve()}") + "$"):
        run(folder, out, overlap=0, t_tile_size=-1, t_overlap=0)
    lines = buf.getvalue().splitlines()
    for r in range(2):
        for c in range(2):
            assert f"[encode_tiled] chunk [0, {r}, {c}] 2x16x16 -> all nodata, skipped" in lines
    # A run without one observed value writes nothing and leaves no staging folder.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty"]


# ------------------------------------------------------------------ overview


def test_baked_overview_matches_a_decimated_read(fitted_run):
    path, _ = fitted_run
    with Container.open(str(path)) as k:
        assert k.has_sidecar("overview.tif")
        arr, _ = overview.read_overview(k)
    assert arr.shape == (8, 8, BANDS)
    full = read_back(path)[0]
    # The preview samples rows and columns spread evenly from the first to the last.
    pick = np.rint(np.linspace(0, SIZE - 1, 8)).astype(int)
    expected = full[np.ix_(pick, pick)]
    spread = float(full.max() - full.min())
    np.testing.assert_allclose(arr, expected, atol=1e-3 * spread)


def test_bake_off_leaves_no_overview(cube_folder, tmp_path):  # noqa: F811
    path, text = captured(run, cube_folder, tmp_path / "n.qrva", only_tiles=[[0, 0], [1, 1]], bake_preview=False)
    with Container.open(str(path)) as k:
        assert not k.has_sidecar("overview.tif") and k.has_sidecar("metrics.json")
    assert "overview" not in text


def test_failing_bake_prints_the_skipped_line(cube_folder, tmp_path, monkeypatch):  # noqa: F811
    def refuse(path, max_dim):
        raise ValueError("no room for a preview")

    monkeypatch.setattr(overview, "bake_overview", refuse)
    path, text = captured(run, cube_folder, tmp_path / "b.qrva", only_tiles=[[0, 0], [1, 1]])
    assert "[encode_tiled] overview bake skipped (ValueError: no room for a preview)" in text.splitlines()
    assert path.exists()
    with Container.open(str(path)) as k:
        assert not k.has_sidecar("overview.tif")


def test_every_value_of_a_tiled_run_with_corrections_reads_back_within_the_threshold(tmp_path):
    """Reflectance slabs read as float16 moved values up to half a float16 step past the threshold; the
    corrections of every chunk (halos blended) now keep every value within it."""
    from encoder_fixtures import write_geotiff
    from test_tiled_encoder import SIZES
    folder = tmp_path / "in"
    folder.mkdir()
    S, T = 48, 4
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:S, 0:S] / S
    raw = []
    for t in range(T):
        bands = [np.clip(np.rint((0.3 + 0.2 * np.sin(2 * np.pi * (x * (1 + b) + y)) + 0.05 * t
                                  + rng.normal(0, 0.02, (S, S))) / 1e-4), 1, 10000).astype(np.uint16)
                 for b in range(2)]
        raw.append(np.stack(bands, -1))
        write_geotiff(folder / f"S2_202301{t + 1:02d}_tile.tif", bands, nodata=0)
    source = np.stack(raw).astype(np.float64) * 1e-4
    opts = dict(SIZES, train_mode="native_cpu", epochs=3, batch_size=4096, early_stop=False)  # train_dtype "auto"
    out = te.encode_tiled(folder, tmp_path / "r.qrva", xy_tile_size=24, overlap=4, params_override=opts,
                          data_scale=1e-4, save_residuals=True, residual_threshold=0.01, bake_preview=False)
    with quorlib.open(str(out)) as ds:
        got = np.stack([np.asarray(ds.read(t=t), np.float64) for t in range(T)])
    assert np.abs(got - source).max() <= 0.01
