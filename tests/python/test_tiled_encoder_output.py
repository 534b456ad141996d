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


# ------------------------------------------------------------------ values beyond float16 and the quality figures

def float32_folder(folder, frames):
    """One float32 GeoTIFF per frame (H, W) of a dated series."""
    from osgeo import gdal
    from encoder_fixtures import write_geotiff
    folder.mkdir(parents=True)
    for t, frame in enumerate(frames):
        write_geotiff(folder / f"sp_202301{t + 1:02d}.tif", [frame.astype(np.float32)], gdal_type=gdal.GDT_Float32)
    return np.stack(frames).astype(np.float32).astype(np.float64)[..., None]


def smooth_frames(base, swing, n, size=32):
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:size, 0:size] / size
    return [base + swing * np.sin(2 * np.pi * (x + y)) + 50 * t + rng.normal(0, 20, (size, size)) for t in range(n)]


def printed_rmse(out):
    return [float(v) for v in re.findall(r"quality band_1: RMSE=([0-9.]+) ", out)]


def tiled_quality_run(folder, out, train_dtype):
    from test_tiled_encoder import SIZES
    opts = dict(SIZES, train_mode="native_cpu", epochs=3, batch_size=4096, early_stop=False)
    if train_dtype:
        opts["train_dtype"] = train_dtype
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):  # no halo and under 24 frames: the quality pass sees every value
        path = te.encode_tiled(folder, out, xy_tile_size=16, params_override=opts, bake_preview=False)
    with quorlib.open(str(path)) as ds:
        got = np.stack([np.asarray(ds.read(t=t), np.float64) for t in range(ds.shape[0])])
    with Container.open(str(path)) as k:
        stored = json.loads(k.read_sidecar("metrics.json"))["bands"][0]["rmse"]
    return got, buf.getvalue(), stored


# slack: how far the error may exceed the float32 run's (float16 slabs round values near 30,000 by up to 8, beyond
# 32,768 by up to 16)
@pytest.mark.parametrize("case,frames,train_dtype,slack", [
    # surface pressure in Pa: beyond float16, every value came back as 65,504 and the line said RMSE=0.0000
    ("pressure", smooth_frames(107000.0, 10000.0, 4), None, 0.0),
    # near 30,000 a float16 slab rounds by up to 8: the line measured against the rounded slab understated the error
    ("near 30000", smooth_frames(30000.0, 3000.0, 4), None, 8.0),
    ("near 30000, float16 asked for", smooth_frames(30000.0, 3000.0, 4), "float16", 8.0),
    # +/-40,000: values float16 holds, a range it does not; normalised in float16 every value read back as the minimum
    ("a range wider than float16's", smooth_frames(0.0, 40000.0, 4), None, 16.0),
    # beyond float16 in frames 1 and 3 only, which the probe does not sample (0, 2, 4): those slabs are read again
    ("beyond float16 where the probe does not look",
     [f + (60000.0 if t % 2 else 0.0) for t, f in enumerate(smooth_frames(30000.0, 3000.0, 5))], None, 0.0),
    # 50,000 +/- a few hundred: float16's spacing there is 32, far coarser than the normalised values'
    ("offset band", smooth_frames(50000.0, 5.0, 4), None, 0.0),
    ("offset band, float16 asked for", smooth_frames(50000.0, 5.0, 4), "float16", 16.0),
    # a float16 slab read the constant 50,000 back as 49,984
    ("constant band", [np.full((32, 32), 50000.0)] * 4, None, 0.0),
])
def test_no_value_is_clamped_and_the_quality_line_is_the_error_against_the_input(tmp_path, case, frames,
                                                                                 train_dtype, slack):
    source = float32_folder(tmp_path / "in", frames)
    got, out, stored = tiled_quality_run(tmp_path / "in", tmp_path / "a.qrva", train_dtype)
    true_rmse = float(np.sqrt(np.mean((got - source) ** 2)))
    assert printed_rmse(out) == [pytest.approx(true_rmse, abs=1e-4)]
    assert stored == pytest.approx(true_rmse, rel=1e-5)
    assert "exceed the float16 range" not in out
    # float16 asked for keeps float16 slabs, and says where they round values more coarsely than their range needs
    assert ("float16 rounds the values of 1 band(s) more coarsely than their range needs" in out) == (
        train_dtype == "float16")
    f32, _, _ = tiled_quality_run(tmp_path / "in", tmp_path / "f32.qrva", "float32")
    float32_rmse = float(np.sqrt(np.mean((f32 - source) ** 2)))
    assert true_rmse <= float32_rmse * (1 + 1e-6) + slack


def test_float16_asked_for_clamps_with_the_warning_naming_what_keeps_the_values(tmp_path):
    source = float32_folder(tmp_path / "in", smooth_frames(107000.0, 10000.0, 2))
    got, out, stored = tiled_quality_run(tmp_path / "in", tmp_path / "a.qrva", "float16")
    # The run's line, once, counts every value of the 2 x 32 x 32 cube, and names what keeps the values on
    # encode_tiled, which takes them in params_override.
    assert ("Warning: 2048 slab values exceed the float16 range and were clamped to +/-65504 (train_dtype "
            "\"float16\"); to keep them, pass train_dtype=\"float32\" (or \"auto\") in params_override\n") in out
    true_rmse = float(np.sqrt(np.mean((got - source) ** 2)))
    assert true_rmse > 30000 and stored == pytest.approx(true_rmse, rel=1e-5)  # the stated bound, told truly


def test_a_value_beyond_float16_in_a_chunks_halo_alone_is_read_again_not_clamped(tmp_path):
    # Frames 1 and 3 (which the probe does not sample) hold values beyond float16 in columns 16-17 only: the
    # right-hand chunks' own cells, and the halo of the left-hand ones, which must read them again as float32 too.
    from test_tiled_encoder import SIZES
    frames = smooth_frames(30000.0, 3000.0, 5)
    for t in (1, 3):
        frames[t][:, 16:18] += 60000.0
    source = float32_folder(tmp_path / "in", frames)
    opts = dict(SIZES, train_mode="native_cpu", epochs=3, batch_size=4096, early_stop=False)

    def run(name, **extra):
        path = te.encode_tiled(tmp_path / "in", tmp_path / name, xy_tile_size=16, overlap=4,
                               params_override=dict(opts, **extra), bake_preview=False)
        with quorlib.open(str(path)) as ds:
            return np.stack([np.asarray(ds.read(t=t), np.float64) for t in range(ds.shape[0])])

    err = np.abs(run("auto.qrva") - source)[:, :, 12:20].max()
    err32 = np.abs(run("f32.qrva", train_dtype="float32") - source)[:, :, 12:20].max()
    assert err <= 2 * err32 + 8.0
