"""The one-call pipeline: block-size and compound-layout rules, compress's exact hand-over to the tiled encoder
(through a recording double), default paths, the dry run, and real runs over a synthetic dated GeoTIFF folder
(auto_pipeline in the plan's mode, and the tuning flow estimate_config -> edit -> compress)."""

import datetime as dt
import re
import types

import numpy as np
import pytest

import quorlib
import quorlib.tiled
from quorlib.encoder import auto_pipeline as ap
from quorlib.encoder.config import QRVAConfig

FRAMES, SIZE, BANDS = 4, 24, 2


@pytest.mark.parametrize("value,expected", [
    (None, None), (3, (3, 3)), (True, (True, True)), ([4], (4, 4)), ((2, 8), (2, 8)), ([2.9, 3], (2, 3)),
    (iter([5]), (5, 5)), (["6", 7], (6, 7)),
])
def test_normalize_block_size(value, expected):
    assert ap._normalize_block_size(value) == expected


@pytest.mark.parametrize("value,error", [
    ([], ValueError), ([1, 2, 3], ValueError), (3.0, TypeError), (["x"], ValueError), ([None], TypeError),
])
def test_normalize_block_size_errors(value, error):
    with pytest.raises(error) as info:
        ap._normalize_block_size(value)
    if isinstance(value, list) and len(value) in (0, 3):
        assert str(info.value) == "block_size must be an int or a 1-2 element sequence"


def test_normalize_block_size_stops_reading_an_endless_iterable():
    import itertools
    with pytest.raises(ValueError, match="1-2 element"):
        ap._normalize_block_size(itertools.count())


def cfg_ns(**kw):
    base = dict(layout=None, dataset_mode=None, tile_name=None, data_scale=None)
    base.update(kw)
    return types.SimpleNamespace(**base)


def layout_of(tile, lai, fpar):
    return {"variables": [{"name": "LAI", "subdir": f"LAI/{tile}", "scale": lai},
                          {"name": "FPAR", "subdir": f"FPAR/{tile}", "scale": fpar}],
            "bands_per_file": 73, "step_days": 5}


@pytest.mark.parametrize("kw,expected", [
    (dict(layout={"own": 1}, dataset_mode="standard"), {"own": 1}),
    (dict(layout={"own": 1}), {"own": 1}),
    (dict(dataset_mode="VelMira", tile_name="T1"), layout_of("T1", 1.0, 1.0)),
    (dict(dataset_mode="velmira_lai_fpar", tile_name=7, data_scale=0.5), layout_of("7", 0.5, 0.5)),
    (dict(dataset_mode="velmira", tile_name="h1", data_scale=[0.1, 0.004, 9]), layout_of("h1", 0.1, 0.004)),
    (dict(dataset_mode="velmira", tile_name="h1", data_scale=(2, 3)), layout_of("h1", 2.0, 3.0)),
    (dict(dataset_mode="dual_var_multiband", tile_name="T1"), None),
    (dict(dataset_mode="granule_reader"), None),
    (dict(dataset_mode=None), None),
])
def test_resolve_compound_layout(kw, expected):
    got = ap._resolve_compound_layout(cfg_ns(**kw))
    assert got == expected
    if expected is not None and "variables" in expected:
        assert all(type(v["scale"]) is float for v in got["variables"])


@pytest.mark.parametrize("kw,error,message", [
    (dict(dataset_mode="VELMIRA", tile_name=""), ValueError,
     "dataset_mode='VELMIRA' requires data.tile_name or data.layout"),
    (dict(dataset_mode="velmira", tile_name=0), ValueError, "requires data.tile_name"),
    (dict(dataset_mode="velmira", tile_name="T1", data_scale=[0.1]), ValueError,
     "Velmira data_scale requires [LAI scale, FPAR scale]"),
    (dict(dataset_mode="velmira", tile_name="T1", data_scale="big"), ValueError, "could not convert"),
    (dict(dataset_mode="velmira", tile_name="../etc"), ValueError, "tile_name"),
    (dict(dataset_mode="velmira", tile_name="a/b"), ValueError, "tile_name"),
])
def test_resolve_compound_layout_errors(kw, error, message):
    with pytest.raises(error) as info:
        ap._resolve_compound_layout(cfg_ns(**kw))
    assert message in str(info.value)


def test_argument_forms():
    with pytest.raises(TypeError):
        ap.compress()
    with pytest.raises(TypeError):
        ap.compress(1, 2)
    with pytest.raises(TypeError):
        ap.estimate_config("x", "y", 3)
    with pytest.raises(TypeError):
        ap.auto_pipeline("x", nope=1)
    assert ap._normalize_block_size(block_size=2) == (2, 2)


# ------------------------------------------------------------------ compress's hand-over

def base_dict(**sections):
    d = {"paths": {"input_path": "/in/cube", "output_model": "/out/cube.qrva"},
         "data": {"dataset_mode": "standard"},
         "train": {"epochs": 3, "lr": 0.01, "mode": "native_wgpu", "xy_hash_size": 12, "block_size": [2, 2]},
         "output": {"quantization_bit": 8, "mask_mode": "dynamic"},
         "tiled": {"enabled": True, "xy_tile_size": 64, "t_tile_size": 8, "overlap": 3, "t_overlap": 2}}
    for name, body in sections.items():
        d.setdefault(name, {}).update(body)
    return d


@pytest.fixture
def recorder(monkeypatch):
    calls = []

    def encode_tiled(*args, **kwargs):
        assert not args
        calls.append(kwargs)
        from pathlib import Path
        return Path(kwargs["output_path"])

    monkeypatch.setattr(quorlib.tiled, "encode_tiled", encode_tiled)
    return calls


KEYWORDS = ["input_path", "output_path", "xy_tile_size", "t_tile_size", "overlap", "t_overlap", "block_size",
            "params_override", "only_tiles", "quantization_bit", "mask_mode", "save_residuals", "residual_threshold",
            "cords_norm_mode", "data_scale", "valid_range", "global_start_date", "global_end_date", "dataset_mode",
            "layout", "bake_preview", "prefetch_chunks"]


def test_compress_hands_over_exactly_the_keywords(recorder):
    cfg = QRVAConfig.from_dict(base_dict(data={"global_start_date": "2023-01-01"}))
    before = cfg.to_dict()
    out = ap.compress(cfg)
    assert out == "/out/cube.qrva" and type(out) is str
    [kw] = recorder
    assert sorted(kw) == sorted(KEYWORDS) and len(kw) == 22
    assert (kw["xy_tile_size"], kw["t_tile_size"], kw["overlap"], kw["t_overlap"]) == (64, 8, 3, 2)
    assert kw["block_size"] == (2, 2) and type(kw["block_size"]) is tuple
    assert kw["global_start_date"] == dt.datetime(2023, 1, 1) and kw["global_end_date"] is None
    assert (kw["quantization_bit"], kw["mask_mode"], kw["cords_norm_mode"]) == (8, "dynamic", 3)
    assert kw["layout"] is None and kw["dataset_mode"] == "standard"
    po = kw["params_override"]
    set_keys = [k for k in ap._TILED_PARAM_KEYS if k in ("xy_hash_size", "quantization_bit", "epochs", "lr",
                                                          "train_mode")]
    assert list(po) == set_keys + ["lr_hash", "batch_size"]
    assert po["train_mode"] == "native_wgpu" and po["batch_size"] == 524288
    assert cfg.to_dict() == before  # compress only reads its configuration


@pytest.mark.parametrize("train,expected", [
    ({"mode": "native_wgpu", "lr": 0.01}, 0.01),
    ({"mode": "native_cpu", "lr": 0.02, "lr_hash": 0.3}, 0.3),
    ({"mode": "tcnn_cuda", "lr": 0.01}, 0.005),
    ({"mode": "tcnn_cuda", "lr": 0.01, "lr_hash": 0.2}, 0.2),
    ({"mode": None, "lr": 0.01}, 0.005),
    ({"mode": "native_cpu", "lr": None}, None),
])
def test_lr_hash_rule_per_mode(recorder, train, expected):
    d = base_dict()
    d["train"] = dict(train)
    ap.compress(QRVAConfig.from_dict(d))
    po = recorder[0]["params_override"]
    assert po["lr_hash"] == expected and list(po)[-2:] == ["lr_hash", "batch_size"]


def test_tiling_off_keeps_the_spatial_overlap(recorder):
    ap.compress(QRVAConfig.from_dict(base_dict(tiled={"enabled": False}, train={"batch_size": 1024})))
    kw = recorder[0]
    assert (kw["xy_tile_size"], kw["t_tile_size"], kw["t_overlap"], kw["overlap"]) == (-1, -1, 0, 3)
    assert kw["params_override"]["batch_size"] == 1024


def test_all_forty_three_keys_travel_in_order(recorder):
    cfg = QRVAConfig.from_dict(base_dict())
    texts = {"train_mode": "tcnn_cuda", "train_dtype": "float32", "train_loss_type": "L1", "temporal_mode": "latent"}
    for i, key in enumerate(ap._TILED_PARAM_KEYS):
        if key in texts:
            setattr(cfg, key, texts[key])
        elif key in ("enable_deformation", "disable_temporal", "use_log", "force_zero_training", "early_stop",
                     "importance_sampling"):
            setattr(cfg, key, True)
        elif key in ("early_stop_ema_alpha", "imp_warmup_frac"):
            setattr(cfg, key, 1 / (i + 1))
        else:
            setattr(cfg, key, i + 1)
    ap.compress(cfg)
    po = recorder[0]["params_override"]
    assert list(po) == list(ap._TILED_PARAM_KEYS) + ["lr_hash", "batch_size"]
    assert po["lr_hash"] == 0.005  # "tcnn_cuda" is no native mode


def test_compress_reads_a_yaml_path_and_velmira_layout(recorder, tmp_path):
    cfg = QRVAConfig.from_dict(base_dict(data={"dataset_mode": "Velmira", "tile_name": "h18v04",
                                               "data_scale": [0.1, 0.01]}))
    path = tmp_path / "c.yaml"
    cfg.to_yaml(path)
    assert ap.compress(path) == ap.compress(str(path)) == "/out/cube.qrva"
    assert recorder[0]["layout"] == layout_of("h18v04", 0.1, 0.01) and recorder[0]["dataset_mode"] == "Velmira"


@pytest.mark.parametrize("missing,fails", [(("epochs", "xy_hash_size"), False), (("batch_size",), True),
                                             (("prefetch_chunks",), True), (("tiled_enabled",), True)])
def test_missing_attributes_of_a_subtype(recorder, missing, fails):
    class Partial(QRVAConfig):
        def __getattr__(self, name):
            if name in missing:
                raise AttributeError(name)
            return super().__getattr__(name)

    cfg = Partial(base_dict())
    if fails:  # only the 43 override names count as None when missing
        with pytest.raises(AttributeError, match=missing[0]):
            ap.compress(cfg)
        assert recorder == []
    else:
        ap.compress(cfg)
        assert not set(missing) & set(recorder[0]["params_override"])


# ------------------------------------------------------------------ override keys

MISSPELT = r"^unknown (params_override|configuration) key '(train\.)?decoder_hiden' \(known( in train)?: .*decoder_hidden"


@pytest.fixture
def checks_only(monkeypatch):
    """The real encode_tiled, stopped where it would open its input: its argument checks are all that run."""
    from quorlib.tiled import encoder as te

    def opened(*args, **kwargs):
        raise LookupError("the checks passed")
    monkeypatch.setattr(te, "open_source", opened)
    return te.encode_tiled


@pytest.mark.parametrize("path", ["encode_tiled", "compress from a file"])
def test_a_misspelt_key_is_refused_on_every_path_with_the_known_names(checks_only, recorder, tmp_path, path):
    if path == "encode_tiled":
        with pytest.raises(ValueError, match=MISSPELT):
            checks_only(tmp_path, tmp_path / "o.qrva", params_override={"decoder_hidden": 8, "decoder_hiden": 8})
        with pytest.raises(ValueError, match=r"^unknown params_override key 'epoch' \(known: "):
            checks_only(tmp_path, tmp_path / "o.qrva", params_override={"epoch": 2, "decoder_hiden": 8})
    else:
        import yaml
        config = tmp_path / "c.yaml"
        config.write_text(yaml.safe_dump(base_dict(train={"decoder_hiden": 8})))
        with pytest.raises(ValueError, match=MISSPELT):
            ap.compress(config)
        assert recorder == []
    assert not (tmp_path / "o.qrva").exists() and not (tmp_path / "o.qrva.parts").exists()


def test_the_pipelines_overrides_and_a_plans_parameters_pass_the_key_check(checks_only, recorder, cube, tmp_path):
    root, _ = cube
    cfg = ap.estimate_config(root, tmp_path / "o.qrva")
    ap.compress(cfg)
    [kw] = recorder
    plan = ap.estimate_params(ap.probe(root))
    for override in (kw["params_override"], dict(plan.params), dict(band_names=["a", "b"], ref_t_for_deformation=1)):
        with pytest.raises(LookupError, match="the checks passed"):
            checks_only(root, tmp_path / "o.qrva", params_override=override)


# ------------------------------------------------------------------ real inputs

@pytest.fixture(scope="module")
def cube(tmp_path_factory):
    from encoder_fixtures import write_geotiff
    root = tmp_path_factory.mktemp("auto_in") / "series"
    root.mkdir()
    y, x = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    frames = []
    for t in range(FRAMES):
        bands = [np.rint(1000 + 600 * (0.5 + 0.3 * np.sin(2 * np.pi * (x + y * (1 + b))) + 0.1 * t)).astype(np.uint16)
                 for b in range(BANDS)]
        day = (dt.date(2023, 1, 1) + dt.timedelta(days=10 * t)).strftime("%Y%m%d")
        write_geotiff(root / f"S2_{day}_tile.tif", bands, nodata=0)
        frames.append(np.stack(bands, axis=-1))
    return root, np.stack(frames)


@pytest.fixture
def small_plans(monkeypatch):
    """The real planner, with training cut down to a few cheap epochs (the mode stays the plan's)."""
    real = ap.estimate_params

    def planner(*args, **kwargs):
        plan = real(*args, **kwargs)
        plan.params.update(epochs=3, batch_size=4096, decoder_hidden=8, n_hidden_layers=1, early_stop=False,
                           importance_sampling=False)
        return plan

    monkeypatch.setattr(ap, "estimate_params", planner)


def test_default_outputs_and_relative_paths(cube, monkeypatch, capsys):
    root, _ = cube
    monkeypatch.chdir(root.parent)
    cfg = ap.estimate_config("series")
    assert cfg.input_folder == str(root) and cfg.output_model == str(root / "series.qrva")
    first = sorted(root.glob("*.tif"))[0]
    assert ap.estimate_config(first).output_model == str(first.with_suffix(".qrva"))
    assert ap.estimate_config("series", "rel/out.qrva").output_model == "rel/out.qrva"
    cfg = ap.estimate_config(root, dataset_mode="", layout={"k": 1})
    assert cfg.dataset_mode == "standard" and cfg.layout == {"k": 1}
    assert cfg.train_mode == "native_wgpu" and cfg.to_dict()["data"]["layout"] == {"k": 1}
    assert capsys.readouterr().out.count("--- Auto-estimated params") == 4


def test_dry_run_prints_the_plan_and_writes_nothing(cube, tmp_path, capsys):
    root, _ = cube
    before = sorted(p.name for p in root.iterdir())
    assert ap.auto_pipeline(root, tmp_path / "x.qrva", dry_run=True) is None
    out = capsys.readouterr().out
    assert out.count("--- Auto-estimated params") == 1 and out.endswith("\n\n(dry-run: not training)\n")
    assert list(tmp_path.iterdir()) == [] and sorted(p.name for p in root.iterdir()) == before


CPU_LINE = re.compile(r"On this machine's CPU \(native_wgpu falls back to it\): up to ~\d+(?:\.\d)? (?:s|min|h) of "
                      r"training, ([\d,]+) steps of ([\d,]+) samples at [\d.]+ ms a step \(measured on \d+ threads?"
                      r"(, extrapolated from 16,384 samples)?\)")


# 4 frames of 24 x 24 pixels: 2,304 samples; 30 epochs over at least 2,005 steps make the capped batch 35,
# and the CPU default's floor of samples a step every sample.
@pytest.mark.parametrize("switch,batch", [(None, "2,304"), ("on", "35"), ("0", "524,288")])
def test_the_plan_report_is_followed_by_the_cpu_estimate(cube, tmp_path, monkeypatch, capsys, switch, batch):
    root, _ = cube
    if switch is None:
        monkeypatch.delenv("QUORLIB_NATIVE_WORKLOAD_CAP", raising=False)
    else:
        monkeypatch.setenv("QUORLIB_NATIVE_WORKLOAD_CAP", switch)
    report = ap.estimate_params(ap.probe(root)).report
    ap.auto_pipeline(root, tmp_path / "x.qrva", dry_run=True)
    out = capsys.readouterr().out
    assert out.startswith(report + "\n")
    line, rest = out[len(report) + 1:].split("\n", 1)
    match = CPU_LINE.fullmatch(line)
    assert match, line
    assert match.group(1, 2) == ("2,005", batch)
    assert bool(match.group(3)) == (batch == "524,288")
    assert rest == "\n(dry-run: not training)\n"


@pytest.mark.parametrize("line", ["", "On this machine's CPU: up to ~3 s of training"])
def test_estimate_config_prints_the_line_it_is_given(cube, monkeypatch, capsys, line):
    root, _ = cube
    monkeypatch.setattr(ap, "cpu_estimate", lambda probe, plan: line)
    report = ap.estimate_params(ap.probe(root)).report
    ap.estimate_config(root)
    assert capsys.readouterr().out == report + "\n" + (line + "\n" if line else "")


def read_back(path, expected, scale):
    with quorlib.open(str(path)) as ds:
        got = np.stack([np.asarray(ds.read(time=t)) for t in range(FRAMES)])
    assert got.shape == expected.shape
    return float(np.sqrt(np.mean((got - expected.astype(np.float64) * scale) ** 2)))


def test_auto_pipeline_trains_in_the_plans_mode_and_reads_back(cube, tmp_path, small_plans, monkeypatch, capsys):
    root, frames = cube
    real = quorlib.tiled.encode_tiled
    seen = []

    def spy(**kw):
        seen.append(kw["params_override"]["train_mode"])
        return real(**kw)

    monkeypatch.setattr(quorlib.tiled, "encode_tiled", spy)
    cfg = ap.estimate_config(root)
    out = ap.auto_pipeline(root, tmp_path / "a.qrva")
    assert out == str(tmp_path / "a.qrva") and seen == ["native_wgpu"]
    printed = capsys.readouterr().out
    assert printed.count("--- Auto-estimated params") == 2  # once here, once by auto_pipeline
    threshold = np.max(cfg.residual_threshold)
    assert read_back(out, frames, cfg.data_scale) < threshold


def test_tuning_flow_from_python(cube, tmp_path, capsys, monkeypatch):
    root, frames = cube
    # The error bound below holds for the full batch asked for; the CPU workload cap would train a tiny one.
    monkeypatch.setenv("QUORLIB_NATIVE_WORKLOAD_CAP", "0")
    cfg = ap.estimate_config(root, tmp_path / "t.qrva")
    cfg.train_mode = "native_cpu"
    cfg.epochs = 2
    cfg.decoder_hidden, cfg.n_hidden_layers, cfg.early_stop, cfg.importance_sampling = 8, 1, False, False
    cfg.batch_size = 4096
    out = ap.compress(cfg)
    assert out == str(tmp_path / "t.qrva")
    assert read_back(out, frames, cfg.data_scale) < np.max(cfg.residual_threshold)


# ------------------------------------------------------------------ what the values are

@pytest.fixture(scope="module")
def bright_cube(tmp_path_factory):
    """uint16 values from 0 to 20,000 in every frame: a product that is not scaled reflectance."""
    from encoder_fixtures import write_geotiff
    root = tmp_path_factory.mktemp("bright_in") / "bright"
    root.mkdir()
    y, x = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    frames = []
    for t in range(FRAMES):
        bands = [np.rint(9000 * (x + y) + 250 * t * b).astype(np.uint16) for b in range(BANDS)]
        bands[0][0, 0], bands[1][-1, -1] = 0, 20000
        day = (dt.date(2023, 1, 1) + dt.timedelta(days=10 * t)).strftime("%Y%m%d")
        write_geotiff(root / f"S2_{day}_tile.tif", bands)
        frames.append(np.stack(bands, axis=-1))
    return root, np.stack(frames)


def test_values_that_are_not_reflectance_are_kept_as_they_are(bright_cube, tmp_path, small_plans, capsys,
                                                              monkeypatch):
    root, frames = bright_cube
    monkeypatch.setenv("QUORLIB_NATIVE_WORKLOAD_CAP", "0")  # the error bound is that of the full batch
    assert (ap.probe(root).sampled_min, ap.probe(root).sampled_max) == (0.0, 20000.0)
    cfg = ap.estimate_config(root)
    assert (cfg.data_scale, cfg.input_valid_range, cfg.residual_threshold) == (1.0, None, [50.0, 50.0])
    assert ("  Values:  not reflectance (sampled maximum 20000, minimum 0; uint16 reflectance is 0 to 10000): "
            "data_scale=1.0, no valid range, residual_threshold x10000\n") in capsys.readouterr().out
    out = ap.auto_pipeline(root, tmp_path / "b.qrva")
    with quorlib.open(out) as ds:
        got = np.stack([np.asarray(ds.read(time=t)) for t in range(FRAMES)])
    assert np.isfinite(got).all()  # nothing above 10,000 was masked
    assert read_back(out, frames, 1.0) < np.max(cfg.residual_threshold)


def test_a_few_saturated_pixels_keep_a_reflectance_plan(tmp_path, capsys):
    """Six saturated pixels in 4,096 of a uint16 reflectance product: the bulk of the data decides, and the
    valid range reaches the sampled maximum, so the bright values stay data."""
    from encoder_fixtures import write_geotiff
    root = tmp_path / "s2"
    root.mkdir()
    rng = np.random.default_rng(3)
    for t in range(2):
        bands = [rng.integers(200, 4000, (64, 64)).astype(np.uint16) for _ in range(2)]
        bands[0].flat[:6] = 12000  # saturated
        write_geotiff(root / f"S2_2023010{t + 1}_tile.tif", bands, nodata=0)
    p = ap.probe(root)
    assert (p.sampled_max, p.sampled_count, p.sampled_in_unit) == (12000.0, 16384, 16372)
    cfg = ap.estimate_config(root)
    assert cfg.data_scale == pytest.approx(1e-4) and cfg.input_valid_range == [0, pytest.approx(1.2)]
    assert "not reflectance" not in capsys.readouterr().out


def test_a_source_that_scales_its_values_is_not_scaled_again(tmp_path, small_plans, capsys):
    from quorlib.encoder.sources import open_source
    from raster_fixtures import write_granule
    tile = tmp_path / "T10SEG"
    write_granule(tile / "HLS.S30.T10SEG.2023150T183919.v2.0", 1)
    write_granule(tile / "HLS.S30.T10SEG.2023160T183919.v2.0", 1)
    cfg = ap.estimate_config(tile, tmp_path / "g.qrva", dataset_mode="granule_reader")
    assert (cfg.data_scale, cfg.input_valid_range) == (1.0, None)
    assert "  Values:  the source scales its values: data_scale=1.0, no valid range\n" in capsys.readouterr().out
    out = ap.compress(cfg)
    src = open_source(tile, dataset_mode="granule_reader")
    with quorlib.open(out) as ds:
        for t in range(src.T):
            got, want = np.asarray(ds.read(time=t)), src.read_window(t, 0, src.H, 0, src.W)
            seen = np.isfinite(want).all(axis=-1)  # pixels observed in every band
            assert seen.sum() > 0.9 * seen.size and np.isfinite(got[seen]).all()
            # The source's reflectance (0.12 to 0.22 per band), not 1e-4 of it.
            assert np.median(np.abs(got[seen] - want[seen])) < 0.005
    src.close()


@pytest.mark.parametrize("gdal_type, options, dtype", [
    ("Float32", [], "float32"),
    ("Float64", [], "float64"),
    ("Int32", [], "int32"),
    ("Byte", ["PIXELTYPE=SIGNEDBYTE"], "int8"),  # int8 as GDAL before 3.7 stores it
])
def test_the_plan_report_says_a_type_that_is_no_reflectance_is_taken_as_stored(tmp_path, capsys, gdal_type,
                                                                               options, dtype):
    """Values in [0, 1] of a type outside the reflectance types: no scale, no valid range, and the dry run's
    report has one line that says so."""
    from osgeo import gdal
    root = tmp_path / dtype
    root.mkdir()
    values = np.add.outer(np.arange(8), np.arange(8)) % 2
    for t in range(2):
        ds = gdal.GetDriverByName("GTiff").Create(str(root / f"S2_2023010{t + 1}_tile.tif"), 8, 8, 1,
                                                  getattr(gdal, f"GDT_{gdal_type}"), options)
        ds.SetGeoTransform((500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0))
        ds.GetRasterBand(1).WriteArray(values)
        ds = None
    ap.auto_pipeline(root, dry_run=True)
    out = capsys.readouterr().out
    assert f"  Shape:   8 x 8 x 1 bands  ({dtype})\n" in out
    assert [line for line in out.splitlines() if line.startswith("  Values:  ")] == \
        [f"  Values:  {dtype} taken as stored: data_scale=1.0, no valid range"]
    cfg = ap.estimate_config(root)
    assert (cfg.data_scale, cfg.input_valid_range) == (1.0, None)


# ------------------------------------------------------------------ saturated values

def s2_folder(root, saturated):
    """A Sentinel-2-like uint16 folder (reflectance x 10,000, nodata 0) with 20 pixels of every frame at 65,535 in
    every band when `saturated`, else at nodata: the same observations either way."""
    from encoder_fixtures import write_geotiff
    root.mkdir()
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:48, 0:48] / 48
    frames = []
    for t in range(FRAMES):
        bands = [np.rint(1500 + 1000 * (0.5 + 0.3 * np.sin(2 * np.pi * (x * (1 + b) + y)) + 0.05 * t))
                 .astype(np.uint16) for b in range(BANDS)]
        spots = rng.choice(48 * 48, 20, replace=False)
        for band in bands:
            band.flat[spots] = 65535 if saturated else 0
        write_geotiff(root / f"S2_2023010{t + 1}_tile.tif", bands, nodata=0)
        frames.append(np.stack(bands, axis=-1))
    return np.stack(frames)


def test_saturated_pixels_are_gaps_and_leave_the_others_error_alone(tmp_path, small_plans, capsys, monkeypatch):
    monkeypatch.setenv("QUORLIB_NATIVE_WORKLOAD_CAP", "0")  # the full batch, as the error comparison needs
    rmse = {}
    for saturated in (False, True):
        root = tmp_path / f"s2_{saturated}"
        frames = s2_folder(root, saturated)
        ap.auto_pipeline(root, dry_run=True)
        dry = capsys.readouterr().out
        # The dry run shows the range it plans: the saturated values stretch nothing.
        assert "  Values:  reflectance: data_scale=0.0001, valid range [0, 1]; 65535 (saturated) is a gap of its " \
               "band\n" in dry
        assert ap.estimate_config(root).input_valid_range == [0, 1]
        out = ap.auto_pipeline(root, tmp_path / f"{saturated}.qrva")
        printed = capsys.readouterr().out
        line = f"Warning: {20 * BANDS * FRAMES} saturated value(s) (their type's maximum) are gaps of their band, " \
               "left out of training."
        assert (line in printed) == saturated
        with quorlib.open(out) as ds:
            got = np.stack([np.asarray(ds.read(time=t)) for t in range(FRAMES)]).astype(np.float64)
        kept = (frames != 65535) & (frames != 0)
        rmse[saturated] = float(np.sqrt(np.mean((got[kept] - frames[kept] * 1e-4) ** 2)))
    assert rmse[True] <= 1.1 * rmse[False], rmse


@pytest.mark.parametrize("gdal_type, raw, scale, value, saturated", [
    ("UInt16", 65535, 1e-4, None, True),      # saturated: a gap of its own
    ("Int16", 32767, 1e-4, None, True),
    ("UInt16", 9000, 1e-4, 0.9, False),
    ("Byte", 255, 1 / 255, 1.0, False),       # uint8 keeps 255 as reflectance 1
])
def test_the_in_memory_folder_load_takes_saturated_values_as_gaps(tmp_path, capsys, gdal_type, raw, scale, value,
                                                                  saturated):
    from osgeo import gdal
    from encoder_fixtures import write_geotiff
    from quorlib.encoder.loaders import QRVADatasetLoader
    band = np.full((4, 4), 100, np.int64)
    band[1, 2] = raw
    write_geotiff(tmp_path / "S2_20230101_tile.tif", [band, np.full((4, 4), 100)], nodata=0,
                  gdal_type=getattr(gdal, f"GDT_{gdal_type}"))
    vol, mask, _ = QRVADatasetLoader(dtype=np.float32).load_folder(tmp_path, expected_bands=2, scale_factor=scale,
                                                                     valid_range=(0, 1))
    got = vol[0, 1, 2, 0]
    assert np.isnan(got) if value is None else got == pytest.approx(value, rel=1e-6)
    assert not mask[0, 1, 2]  # the other band keeps the pixel
    out = capsys.readouterr().out
    assert ("Warning: 1 saturated value(s) (their type's maximum) are gaps of their band" in out) == saturated
    assert "outside the valid range" not in out


# ------------------------------------------------------------------ undated folders

def test_an_undated_folder_is_placed_one_day_apart_from_the_placeholder(tmp_path, small_plans, capsys):
    from encoder_fixtures import write_geotiff
    root = tmp_path / "undated"
    root.mkdir()
    for i in range(8):
        write_geotiff(root / f"scene_{chr(ord('a') + i)}.tif", [np.full((8, 8), 1000 + 50 * i, np.uint16)])
    ap.auto_pipeline(root, dry_run=True)
    assert "  Dates:   2025-01-01 -> 2025-01-08\n" in capsys.readouterr().out
    cfg = ap.estimate_config(root)
    assert (cfg.global_start_date, cfg.global_end_date) == (None, None)  # no range the user did not give
    out = ap.auto_pipeline(root, tmp_path / "u.qrva")
    with quorlib.open(out) as ds:
        stamps = [dt.datetime.fromisoformat(str(s)).replace(tzinfo=None) for s in ds.timestamps]
    assert stamps == [dt.datetime(2025, 1, 1) + dt.timedelta(days=d) for d in range(8)]
