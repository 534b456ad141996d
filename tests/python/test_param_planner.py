"""The parameter planner from Python: constants and sizing formulas, the worked inputs, the Plan record, the report
text byte for byte, the configuration export and the argument checks."""
import copy
import math
import pickle
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from quorlib.encoder import param_planner as pp
from quorlib.encoder.data_probe import ProbeResult


def probe(H, W, T, n_bands=1, dtype="uint16", **extra):
    start = datetime(2024, 1, 1)
    fields = dict(input_folder=Path("/data/scene"), input_files=[Path(f"/data/scene/f{i}.tif") for i in range(T)],
                  H=H, W=W, T=T, n_bands=n_bands, dtype=dtype, dates=[start + timedelta(days=i) for i in range(T)],
                  has_nodata=False)
    fields.update(extra)
    return ProbeResult(**fields)


def test_constants():
    assert (pp.HASH_MIN, pp.HASH_MAX_XY, pp.ACTIVATION_BUFFER_GB) == (16, 25, 2.0)
    assert list(pp.DTYPE_SCALE.items()) == [("uint8", 1 / 255), ("uint16", 0.0001), ("int16", 0.0001),
                                           ("float32", 1.0), ("float64", 1.0)]
    assert pp._gpu_free_gb() is None


@pytest.mark.parametrize("call, want", [
    (lambda: pp._count_hash_params(16, 1.5, 4, 16, 2, 3), 260224),
    (lambda: pp._count_hash_params(base_res=16, scale=1.5, n_levels=4, hash_size=16, features=2, dims=3), 260224),
    (lambda: pp._count_hash_params(16.9, 1.5, 4.7, 16, 2, 3), 260224),  # integers truncate
    (lambda: pp._count_hash_params(5, 0.5, 2, 20, 1, 1), 7),  # 2.5 counts as 2
    (lambda: pp._count_hash_params(7, 0.5, 2, 20, 1, 1), 11),  # 3.5 counts as 4
    (lambda: pp._count_hash_params(2500, 1.0, 1, 40, 1, 3), 15_625_000_000),
    (lambda: pp._count_hash_params(16, 1.5, 0, 16, 2, 3), 0),
    (lambda: pp.solve_hash_size_for_collision_ratio(16, 1.5, 8, 2), 17),
    (lambda: pp.solve_hash_size_for_collision_ratio(16, 1.0, 1, 3), 16),
    (lambda: pp.solve_hash_size_for_collision_ratio(64, 1.3967, 12, 2), 23),
    (lambda: pp.solve_hash_size_for_collision_ratio(64, 1.3967, 12, 2, max_collision_ratio=2.0), 22),
    (lambda: pp.solve_hash_size_for_collision_ratio(64, 2.0, 16, 3, hard_cap=10), 16),
    (lambda: pp._decoder_params(64, 3, 80, 10), 18314),
    (lambda: pp._residual_threshold_for(100_000_000), 0.005),
    (lambda: pp._residual_threshold_for(100_000_001), 0.02),
    (lambda: pp._residual_threshold_for(5_000_000_000), 0.05),
    (lambda: pp._residual_threshold_for(5_000_000_001), 0.1),
    (lambda: pp._residual_threshold_for(10, base=1.0), 1.0),
])
def test_formulas(call, want):
    got = call()
    assert got == pytest.approx(want) and type(got) is type(want)


@pytest.mark.parametrize("args, want", [((0,), 2.15), ((0, 16, 10), 6.0), ((1073741824,), 26.15), ((0, 0, 3), 2.05)])
def test_gpu_memory_estimate(args, want):
    assert pp._estimate_gpu_mem_gb(*args) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("call, name, expected", [
    (lambda: pp._count_hash_params("16", 1.5, 4, 16, 2, 3), "base_res", "int"),
    (lambda: pp._count_hash_params(16, None, 4, 16, 2, 3), "scale", "float"),
    (lambda: pp._estimate_gpu_mem_gb(1, n_bands="3"), "n_bands", "int"),
    (lambda: pp.estimate_params({"H": 1}), "probe", "ProbeResult"),
    (lambda: pp.estimate_params(probe(10, 10, 1), gpu_mem_gb="8"), "gpu_mem_gb", "float"),
    (lambda: pp.estimate_params(probe(10, 10, 1), safety_factor=None), "safety_factor", "float"),
    (lambda: pp.estimate_params(probe(10, 10, 1), block_size_override=[2, 2]), "block_size_override", "tuple"),
    (lambda: pp.estimate_params(probe(10, 10, 1), xy_tile_size_override="1"), "xy_tile_size_override", "int"),
    (lambda: pp.estimate_params(probe(10, 10, 1), t_tile_size_override=[1]), "t_tile_size_override", "int"),
])
def test_argument_type_errors(call, name, expected):
    with pytest.raises(TypeError) as info:
        call()
    got = str(info.value)
    assert got.startswith(f"Argument '{name}' has incorrect type (expected {expected}, got ") and got.endswith(")")


def test_other_failures():
    with pytest.raises(ValueError, match=r"^max_collision_ratio must be >= 1\.0$"):
        pp.solve_hash_size_for_collision_ratio(16, 1.5, 8, 2, 0.99)
    with pytest.raises(IndexError):
        pp.estimate_params(probe(10, 10, 1), block_size_override=(2,))
    with pytest.raises(ZeroDivisionError):
        pp.estimate_params(probe(10, 10, 1), block_size_override=(0, 0))
    with pytest.raises(ValueError):
        pp.estimate_params(probe(10, 10, 1, dates=[]))


# (probe, keyword arguments, expected params)
WORKED = [
    ("10980 square", probe(10980, 10980, 73, 10), {},
     dict(xy_tile_size=2196, t_tile_size=-1, tiled_enabled=True, xy_hash_size=21, xy_n_levels=12,
          xy_per_level_scale=1.3804, t_n_levels=8, t_per_level_scale=1.2422, t_hash_size=16, spatial_scale=0.1,
          data_scale=0.0001, residual_threshold=[0.1] * 10, input_valid_range=[0, 1], disable_temporal=False)),
    ("single frame", probe(1000, 800, 1, 3, "float32"), {},
     dict(xy_tile_size=-1, t_tile_size=-1, tiled_enabled=False, disable_temporal=True, t_base_resolution=4,
          t_per_level_scale=1.0, t_n_levels=1, t_hash_size=8, t_features_per_level=1, spatial_scale=1.0,
          xy_hash_size=18, xy_n_levels=12, xy_per_level_scale=1.2851, data_scale=1.0, input_valid_range=None)),
    ("long series", probe(1000, 1000, 1000), dict(t_tile_size_override=0),
     dict(t_tile_size=-1, spatial_scale=0.07, t_hash_size=22, t_n_levels=8, t_per_level_scale=1.8054)),
    ("longest series", probe(3000, 3000, 5000), dict(t_tile_size_override=0),
     dict(xy_tile_size=-1, spatial_scale=0.0168, t_hash_size=22, t_n_levels=10, t_per_level_scale=1.8933)),
    ("tiny", probe(100, 100, 2), {},
     dict(xy_n_levels=5, xy_per_level_scale=1.1209, xy_hash_size=16, t_n_levels=2, t_per_level_scale=1.1,
          residual_threshold=0.005)),
    ("block 2", probe(10, 10, 5), dict(block_size_override=(2, 2)),
     dict(xy_n_levels=2, xy_per_level_scale=1.1, block_size=[2, 2])),
    ("block 4", probe(6000, 6000, 10, 5), dict(block_size_override=(4.9, 4, "ignored")),
     dict(xy_tile_size=2000, xy_hash_size=16, xy_n_levels=12, xy_per_level_scale=1.2066, block_size=[4, 4])),
    ("overrides on", probe(2000, 3000, 150), dict(xy_tile_size_override=1000, t_tile_size_override=50.7),
     dict(xy_tile_size=1000, t_tile_size=50, tiled_enabled=True)),
    ("overrides off", probe(2000, 3000, 150), dict(xy_tile_size_override=3000, t_tile_size_override=-5),
     dict(xy_tile_size=-1, t_tile_size=-1, tiled_enabled=False)),
    ("end of year", probe(10, 10, 1, dtype="int32", dates=[datetime(2024, 12, 31, 23), datetime(2024, 3, 5)]), {},
     dict(global_start_date="2024-03-05", global_end_date="2025-01-01", data_scale=1.0, input_valid_range=None,
          project_name="auto_scene")),
    ("uint8 range", probe(10, 10, 1, dtype="uint8"), {}, dict(data_scale=1 / 255, input_valid_range=[0, 1])),
]


@pytest.mark.parametrize("name, p, kwargs, want", WORKED, ids=[w[0] for w in WORKED])
def test_worked_cases(name, p, kwargs, want):
    plan = pp.estimate_params(p, **kwargs)
    assert len(plan.params) == 49 and list(plan.params)[0] == "project_name"
    assert list(plan.params)[-1] == "residual_threshold"
    for key, value in want.items():
        assert plan.params[key] == value and type(plan.params[key]) is type(value), key
    assert plan.feasible is True
    assert list(plan.estimated) == ["total_params", "total_params_M", "gpu_mem_gb", "gpu_mem_budget_gb",
                                    "gpu_mem_total_gb", "file_mb", "wall_min"]


def test_large_scene_estimates():
    plan = pp.estimate_params(probe(10980, 10980, 73, 10))
    est = plan.estimated
    assert est["total_params"] == 29_416_960 and est["total_params_M"] == 29.41696
    assert est["gpu_mem_budget_gb"] == 8.0 * 0.85 and est["gpu_mem_total_gb"] == 8.0
    assert est["file_mb"] == 29_416_960 / 1048576
    assert plan.downgrades == []


@pytest.mark.parametrize("axis, size, want", [
    ("xy", 3000, -1), ("xy", 3001, 1501), ("xy", 5000, 2500), ("xy", 6000, 2000), ("xy", 20000, 2500),
    ("t", 200, -1), ("t", 201, 101), ("t", 300, 150), ("t", 1000, 200),
])
def test_tiling_triggers(axis, size, want):
    p = probe(10, size, 2) if axis == "xy" else probe(10, 10, size)
    assert pp.estimate_params(p).params[f"{axis}_tile_size"] == want


@pytest.mark.parametrize("gpu, budget, warn", [(None, 6.8, None), (8, 6.8, None), (2.0, 1.7, "2.3"),
                                               (1.0, 1.0, "2.3")])
def test_budget_and_warning(gpu, budget, warn):
    plan = pp.estimate_params(probe(1000, 800, 1, 3, "float32"), gpu_mem_gb=gpu)
    assert plan.estimated["gpu_mem_budget_gb"] == pytest.approx(budget)
    assert plan.estimated["wall_min"] == 1.0
    if warn is None:
        assert plan.downgrades == []
    else:
        assert plan.downgrades == [{"rule": "WARN", "msg": f"estimated GPU need {warn} GB > budget {budget:.1f} GB. "
                                    "Params kept as-is (size-driven). If training OOMs, lower tile_size or "
                                    "xy_hash_size."}]
        assert plan.feasible is True


def test_block_activation_cap():
    plan = pp.estimate_params(probe(6000, 6000, 10, 5), block_size_override=(4, 4))
    assert plan.estimated["gpu_mem_gb"] == pytest.approx(6.04, abs=0.01)


def test_plan_record():
    plan = pp.Plan({"a": 1}, {"b": 2.0})
    assert (plan.downgrades, plan.report, plan.feasible) == ([], "", True)
    assert plan.downgrades is not pp.Plan({}, {}).downgrades
    same = pp.Plan(params={"a": 1}, estimated={"b": 2.0}, downgrades=[], report="", feasible=True)
    assert plan == same and plan != pp.Plan({"a": 2}, {"b": 2.0})
    assert repr(plan) == "Plan(params={'a': 1}, estimated={'b': 2.0}, downgrades=[], report='', feasible=True)"
    plan.report = "text\nlines"
    assert str(plan) == "text\nlines"
    assert pickle.loads(pickle.dumps(plan)) == plan and copy.deepcopy(plan) == plan
    with pytest.raises(TypeError):
        pp.Plan({})
    real = pp.estimate_params(probe(100, 100, 2))
    assert str(real) == real.report == pp.build_report(probe(100, 100, 2), real)


def reference_report(pr, plan):
    """The report written line by line from its recipe, with Python's own formatting."""
    p, e = plan.params, plan.estimated
    bh, bw = (int(v) for v in p.get("block_size", [1, 1])[:2])
    bmul = max(bh, bw)
    xy, t = p.get("xy_tile_size", -1), p.get("t_tile_size", -1)
    xy_on, t_on = bool(xy) and xy > 0, bool(t) and t > 0
    extent = xy if xy_on else max(pr.W, pr.H)
    finest = round(p["xy_base_resolution"] * p["xy_per_level_scale"] ** (p["xy_n_levels"] - 1))
    side = (extent + bmul - 1) // bmul
    cov = finest / max(side, 1)
    slots_m = 2 ** p["xy_hash_size"] / (1024 * 1024)
    ratio = 2 ** p["xy_hash_size"] / max(side * side, 1)
    out = ["--- Auto-estimated params " + "-" * 25, f"Input: {pr.input_folder}",
           f"  Files:   {len(pr.input_files)}  ({pr.file_size_total / 1048576:.1f} MB on disk)",
           f"  Frames:  {pr.T}  ({'single frame, disable_temporal=ON' if pr.T == 1 else 'time-series'})",
           f"  Shape:   {pr.H} x {pr.W} x {pr.n_bands} bands  ({pr.dtype})",
           f"  Dates:   {min(pr.dates).date()} -> {max(pr.dates).date()}"]
    if pr.crs:
        out.append(f"  CRS:     {pr.crs[:60]}{'...' if len(pr.crs) > 60 else ''}")
    out += [f"  Note:    {n}" for n in pr.notes]
    if p["input_valid_range"] is not None:  # reflectance: the range planned, and the type's saturated value
        out.append(f"  Values:  reflectance: data_scale={p['data_scale']}, valid range [0, {p['input_valid_range'][1]}]"
                   + {"uint16": "; 65535", "int16": "; 32767"}.get(pr.dtype, "")
                   + (" (saturated) is a gap of its band" if pr.dtype in ("uint16", "int16") else ""))
    elif pr.dtype not in ("uint8", "uint16", "int16"):  # no scaled reflectance: the values as stored
        out.append(f"  Values:  {pr.dtype} taken as stored: data_scale={p['data_scale']}, no valid range")
    out += ["", "Tiling:"]
    if xy_on:
        n_r, n_c = (pr.H + xy - 1) // xy, (pr.W + xy - 1) // xy
        out.append(f"  XY: xy_tile_size={xy}  ->  {n_r}x{n_c} spatial tiles (hyperparams sized per tile, "
                   f"extent={extent})")
    else:
        out.append(f"  XY: off (image <= 3000 px) \u2014 full image, extent={extent}")
    if t_on:
        n_t = (pr.T + t - 1) // t
        out.append(f"  T:  t_tile_size={t}  ->  {n_t} temporal segments (t-hyperparams sized per segment)")
    elif pr.T > 1:
        out.append(f"  T:  off (<= 200 frames) \u2014 single time chunk over {pr.T} frames")
    if xy_on and t_on:
        out.append(f"  => {n_r * n_c} x {n_t} = {n_r * n_c * n_t} total chunks")
    out += ["", "Spatial:"]
    grid = f"(n_levels={p['xy_n_levels']}, base={p['xy_base_resolution']}, scale={p['xy_per_level_scale']})"
    if (bh, bw) == (1, 1):
        out.append(f"  finest {finest} px = {cov:.2f}x extent  {grid}")
        out.append(f"  hash_size={p['xy_hash_size']} ({slots_m:.1f}M slots, {ratio:.2f}x extent\u00b2),  "
                   f"features_per_level={p['xy_features_per_level']}")
    else:
        out.append(f"  block_size=({bh}, {bw}) (decoder outputs {p['n_bands'] * bh * bw} channels per query)")
        out.append(f"  finest {finest} cells = {cov:.2f}x block grid ({side} cells/axis = extent / {bmul})  {grid}")
        out.append(f"  hash_size={p['xy_hash_size']} ({slots_m:.1f}M slots, {ratio:.2f}x block grid\u00b2),  "
                   f"features_per_level={p['xy_features_per_level']}")
    if not p["disable_temporal"]:
        t_finest = round(p["t_base_resolution"] * p["t_per_level_scale"] ** (p["t_n_levels"] - 1))
        out += ["", "Temporal:",
                f"  finest {t_finest} steps  (n_levels={p['t_n_levels']}, base={p['t_base_resolution']}, "
                f"scale={p['t_per_level_scale']})",
                f"  hash_size={p['t_hash_size']}, features_per_level={p['t_features_per_level']}, "
                f"spatial_scale={p['spatial_scale']}"]
    out += ["", f"Decoder: {p['decoder_hidden']} x {p['n_hidden_layers']}  |  quant: int{p['quantization_bit']}  |  "
            f"mask: {p['mask_mode']}  |  residuals: {p['save_residuals']}", "", "Estimated:",
            f"  total params:    {e['total_params_M']:.1f} M",
            f"  GPU memory:      {e['gpu_mem_gb']:.1f} GB  (budget {e['gpu_mem_budget_gb']:.1f} GB, free "
            f"{e['gpu_mem_total_gb']:.1f} GB){'  [OK]' if e['gpu_mem_gb'] <= e['gpu_mem_budget_gb'] else '  [OVER]'}",
            f"  file size:       ~{e['file_mb']:.0f} MB",
            f"  wall time:       ~{e['wall_min']:.0f} min (epochs={p['epochs']}, with early stop)",
            "", "--- Phase 2 feasibility " + "-" * 33]
    out += [f"  [{d['rule']}] {d['msg']}" for d in plan.downgrades] or ["  no downgrades needed."]
    if not plan.feasible:
        out += ["", "!! NOT FEASIBLE on this GPU with these inputs."]
    return "\n".join(out)


REPORTS = [
    ("large scene", probe(10980, 10980, 73, 10, crs="EPSG:32633", file_size_total=123456789), {}),
    ("single frame warned", probe(1000, 800, 1, 3, "float32", notes=["a note", "another"]), dict(gpu_mem_gb=2.0)),
    ("tiled both ways", probe(6000, 5000, 300, 2, crs="X" * 61), dict(block_size_override=(2, 1))),
    ("crs of 60", probe(100, 100, 2, crs="\u00e9" * 60), {}),
    ("crs of 61", probe(100, 100, 2, crs="\u00e9" * 61), {}),
    ("unsorted dates", probe(50, 40, 3, dates=[datetime(2024, 5, 1, 23), datetime(2023, 2, 1), datetime(2024, 1, 1)]),
     {}),
    ("blocks", probe(6000, 6000, 10, 5, file_size_total=5 * 1048576 + 52429), dict(block_size_override=(4, 4))),
    ("zero extent", probe(0, 0, 2), {}),
]


@pytest.mark.parametrize("name, p, kwargs", REPORTS, ids=[r[0] for r in REPORTS])
def test_report_matches_its_recipe(name, p, kwargs):
    plan = pp.estimate_params(p, **kwargs)
    assert plan.report == reference_report(p, plan)
    assert not plan.report.endswith("\n")


@pytest.mark.parametrize("change", [
    dict(feasible=False),
    dict(params_update=dict(xy_tile_size=None, t_tile_size=0)),
    dict(params_update=dict(block_size=(1, 1))),
    dict(params_update=dict(block_size=[2.9, 1])),
    dict(params_delete=["block_size", "xy_tile_size", "t_tile_size"]),
    dict(estimated_update=dict(gpu_mem_gb=6.8, gpu_mem_budget_gb=6.8)),
    dict(estimated_update=dict(gpu_mem_gb=7.0)),
    dict(downgrades=[{"rule": "X", "msg": "one"}, {"rule": "Y", "msg": "two"}]),
])
def test_report_of_edited_plans(change):
    p = probe(3500, 2000, 250, 2, crs="")
    plan = pp.estimate_params(p)
    plan.params.update(change.get("params_update", {}))
    for key in change.get("params_delete", []):
        del plan.params[key]
    plan.estimated.update(change.get("estimated_update", {}))
    if "downgrades" in change:
        plan.downgrades = change["downgrades"]
    if "feasible" in change:
        plan.feasible = change["feasible"]
    assert pp.build_report(p, plan) == reference_report(p, plan)


def test_report_fixed_lines():
    report = pp.estimate_params(probe(1000, 800, 1, 3, "float32")).report
    lines = report.split("\n")
    assert lines[0] == "--- Auto-estimated params -------------------------"
    assert "  XY: off (image <= 3000 px) \u2014 full image, extent=1000" in lines
    assert not any(line.startswith("  T:") for line in lines) and "Temporal:" not in lines
    assert lines[-2:] == ["--- Phase 2 feasibility ---------------------------------", "  no downgrades needed."]
    assert lines[lines.index("Decoder: 64 x 3  |  quant: int8  |  mask: dynamic  |  residuals: False") - 1] == ""


@pytest.mark.parametrize("missing, where", [("xy_hash_size", "params"), ("epochs", "params"),
                                            ("wall_min", "estimated"), ("msg", "downgrade")])
def test_report_missing_keys(missing, where):
    p = probe(100, 100, 2)
    plan = pp.estimate_params(p)
    if where == "params":
        del plan.params[missing]
    elif where == "estimated":
        del plan.estimated[missing]
    else:
        plan.downgrades = [{"rule": "WARN"}]
    with pytest.raises(KeyError, match=missing):
        pp.build_report(p, plan)


def test_config_dict_sections():
    plan = pp.estimate_params(probe(10980, 10980, 73, 10))
    cfg = pp.plan_to_config_dict(plan, Path("/in"), "/out.qrva")
    assert list(cfg) == ["project", "paths", "data", "train", "output", "tiled"]
    assert cfg["project"] == {"name": "auto_scene", "description": "Auto-generated by `quorlib auto_pipeline "
                              "--save-config`. Edit freely, then run: quorlib compress -c <this file>"}
    assert cfg["paths"] == {"input_path": "/in", "output_model": "/out.qrva"}
    assert pp.plan_to_config_dict(plan, "/in", Path("/out.qrva"))["paths"] == cfg["paths"]
    assert list(cfg["data"]) == ["dataset_mode", "n_bands", "global_start_date", "global_end_date", "data_scale",
                                 "input_valid_range", "input_p99_removal"]
    assert len(cfg["train"]) == 32 and list(cfg["train"])[:3] == ["epochs", "lr", "lr_hash"]
    assert list(cfg["output"]) == ["quantization_bit", "mask_mode", "out_dtype", "bake_preview", "save_residuals",
                                   "residual_threshold"]
    assert cfg["output"]["residual_threshold"] is plan.params["residual_threshold"]
    assert cfg["tiled"] == {"enabled": True, "xy_tile_size": 2196, "t_tile_size": -1, "overlap": 0, "t_overlap": 0}
    copied = {k for s in ("data", "train", "output") for k in cfg[s]}
    assert not copied & {"tiled_enabled", "project_name", "xy_tile_size", "t_tile_size"}


@pytest.mark.parametrize("params, section, want", [
    ({}, "project", {"name": "auto"}),
    ({"n_bands": 2, "dataset_mode": None}, "data", {"dataset_mode": None, "n_bands": 2}),
    ({"data_scale": 1.0, "n_bands": 3}, "data", {"n_bands": 3, "data_scale": 1.0}),
    ({"batch_size": 8, "use_log": True, "lr": 0.1}, "train", {"lr": 0.1, "batch_size": 8, "use_log": True}),
    ({}, "tiled", {"enabled": False, "xy_tile_size": -1, "t_tile_size": -1, "overlap": 0, "t_overlap": 0}),
    ({"tiled_enabled": 1, "xy_tile_size": 12288.0, "t_tile_size": 7.9, "overlap": True, "t_overlap": 2}, "tiled",
     {"enabled": True, "xy_tile_size": 12288, "t_tile_size": 7, "overlap": 1, "t_overlap": 2}),
])
def test_config_dict_selection(params, section, want):
    cfg = pp.plan_to_config_dict(pp.Plan(params, {}), "in", "out")
    got = cfg[section]
    if section == "project":
        got = {"name": got["name"]}
    assert got == want and list(got) == list(want)
    assert all(type(got[k]) is type(v) for k, v in want.items())


def test_config_dict_failures():
    with pytest.raises((TypeError, ValueError)):
        pp.plan_to_config_dict(pp.Plan({"xy_tile_size": None}, {}), "in", "out")
    with pytest.raises(TypeError):
        pp.plan_to_config_dict(pp.Plan({}, {}), "in")


def test_per_chunk_probe_as_the_tiled_encoder_builds_it():
    dates = [datetime(2020, 1, 1) + timedelta(days=i) for i in range(12)]
    chunk = ProbeResult(input_folder="chunk", input_files=["chunk/a.tif"], H=256, W=320, T=12, n_bands=4,
                        dtype="uint8", dates=dates, has_nodata=True)
    plan = pp.estimate_params(chunk, gpu_mem_gb=8.0, block_size_override=(1, 1))
    assert plan.params["project_name"] == "auto_chunk"
    assert plan.params["xy_tile_size"] == -1 and plan.params["t_tile_size"] == -1
    assert math.isfinite(plan.estimated["wall_min"])
