"""prepare_training_data_optimized on cubes assigned to the encoder, as the tiled encoder does."""

import numpy as np
import pytest

from quorlib.encoder.compressor import QRVACompressor


def encoder(volume, nodata=None, t_norms=None, dtype="float32"):
    c = QRVACompressor(dtype, train_mode="native_cpu")
    c.volume = volume
    c.nodata_mask_vol = np.zeros(volume.shape[:3], bool) if nodata is None else nodata
    T = volume.shape[0]
    c.meta_info = {"t_norms": list(np.linspace(0, 1, T)) if t_norms is None else t_norms,
                   "n_bands": volume.shape[3], "height": volume.shape[1], "width": volume.shape[2]}
    return c


def cube(T=2, H=3, W=4, C=2, seed=0, dtype=np.float32):
    return np.random.default_rng(seed).uniform(-5, 50, (T, H, W, C)).astype(dtype)


def expected_normalised(values, valid):
    """Per band (v - min) / (max - min + 1e-6) over valid rows, in the values' type; invalid rows 0."""
    flat = values.reshape(-1, values.shape[-1])
    mn = flat[valid].min(axis=0)
    mx = flat[valid].max(axis=0)
    den = (mx - mn) + values.dtype.type(1e-6)
    out = ((flat - mn) / den).astype(values.dtype)
    out[~valid] = 0
    return out, mn, mx


def test_plain_cube_in_place(capsys):
    vol = cube()
    original = vol.copy()
    c = encoder(vol)
    capsys.readouterr()
    c.prepare_training_data_optimized()
    lines = capsys.readouterr().out.splitlines()
    want, mn, mx = expected_normalised(original, np.ones(24, bool))
    assert lines[0] == "[Native] Preparing host training data (Force Zero Training: False)..."
    assert lines[1:3] == [f"    Band {b}: Range [{mn[b]:.4f}, {mx[b]:.4f}]" for b in range(2)]
    assert lines[3:] == [" -> Native spatial cache created: Shape (12, 2)", "Ready for Native Training."]
    np.testing.assert_array_equal(c.cpu_values, want)
    assert c.cpu_values.shape == (24, 2) and c.cpu_values.dtype == np.float32
    assert np.shares_memory(c.cpu_values, vol)  # the caller's array holds the prepared values
    np.testing.assert_array_equal(vol.reshape(-1, 2), want)
    assert c.cpu_values.max() <= 1.0 and c.cpu_values.min() == 0.0
    assert c.cpu_mask.dtype == bool and c.cpu_mask.all() and c.cpu_mask.shape == (24,)
    assert c._native_pixel_mask.all() and not np.shares_memory(c._native_pixel_mask, c.cpu_mask)
    assert c.volume is None and c.nodata_mask_vol is None
    assert c.channel_ranges == [[float(mn[b]), float(mx[b])] for b in range(2)]
    assert c.meta_info["data_range"] is c.channel_ranges
    for key in ("padded_shape",):
        assert key not in c.meta_info
    assert (c.meta_info["height"], c.meta_info["width"]) == (3, 4)  # the loader's values stay with 1 x 1 blocks
    assert c.meta_info["original_shape"] == [2, 3, 4, 2] and c.meta_info["block_size"] == [1, 1]
    assert c.meta_info["pixel_norm_params"] == {"H": 3, "W": 4} and c.meta_info["use_log"] is False
    assert c.meta_info["norm_mode"] == 3
    np.testing.assert_array_equal(c.xyz_cache[:4, 0], np.float32([0.125, 0.375, 0.625, 0.875]))
    np.testing.assert_array_equal(c.xyz_cache[::4, 1], (np.arange(3, dtype=np.float32) + 0.5) / np.float32(3))
    assert c.time_lut.dtype == np.float32 and c.time_lut.tolist() == [0.0, 1.0]
    with pytest.raises(RuntimeError, match="^native data preparation requires an in-memory volume and mask$"):
        c.prepare_training_data_optimized()


def test_nodata_nonfinite_and_forced_zero(capsys):
    vol = cube(T=1, H=2, W=3, C=1)
    vol[0, 0, 1, 0] = 1e6   # nodata pixel with a large value
    vol[0, 1, 2, 0] = np.nan  # a valid pixel without a value
    nodata = np.zeros((1, 2, 3), np.uint8)
    nodata[0, 0, 1] = 7  # any non-zero value means nodata
    keep = vol.copy()
    c = encoder(vol, nodata)
    capsys.readouterr()
    c.prepare_training_data_optimized()
    out = capsys.readouterr().out
    # The pixel's only band is not finite: nothing is left of it, and it is nodata (its value is no value at a
    # valid pixel).
    assert "Warning: 1 pixel(s) without a finite band are treated as nodata.\n" in out
    assert "at valid pixels" not in out
    valid = np.array([1, 0, 1, 1, 1, 0], bool)
    np.testing.assert_array_equal(c.cpu_mask, valid)
    np.testing.assert_array_equal(c._native_pixel_mask, valid)
    want, _, _ = expected_normalised(np.where(np.isfinite(keep), keep, 0), valid)
    np.testing.assert_array_equal(c.cpu_values, want)

    forced = encoder(keep.copy(), nodata)
    forced.prepare_training_data_optimized(force_zero_training=True)
    assert forced.cpu_mask.all()
    assert forced.channel_ranges[0][0] <= 0.0  # the zeros of nodata count
    zero = (0 - forced.channel_ranges[0][0]) / (forced.channel_ranges[0][1] - forced.channel_ranges[0][0] + 1e-6)
    assert forced.cpu_values[1, 0] == pytest.approx(zero, abs=1e-6)
    assert forced.cpu_values[5, 0] == pytest.approx(zero, abs=1e-6)


def test_log_and_degenerate_bands(capsys):
    vol = np.zeros((1, 1, 4, 3), np.float32)
    vol[..., 0] = [0, 9, 99, 999]
    vol[..., 1] = 5.0                  # constant band
    vol[..., 2] = [-1, -2, -1, -1]     # log1p gives -inf or NaN everywhere
    c = encoder(vol)
    capsys.readouterr()
    c.prepare_training_data_optimized(use_log=True)
    out = capsys.readouterr().out
    # Band 2 is not finite anywhere after log1p: a gap in every pixel, which stays valid by its other
    # bands. The empty band is named and printed with the range it is stored with (NaN); the others keep
    # their ranges.
    assert "Warning: 4 non-finite value(s) at valid pixels are left out of training (gaps of their band).\n" in out
    assert "Warning: band(s) 2 hold no finite value at a valid pixel; they decode as NaN.\n" in out
    assert "    Band 0: Range [0.0000, 6.9078]" in out
    assert "    Band 2: Range [nan, nan]\n    Band 2: no observed value; it decodes as NaN\n" in out
    assert c.cpu_mask.all() and np.isnan(c.cpu_values[:, 2]).all() and np.isfinite(c.cpu_values[:, :2]).all()
    assert c._empty_bands == [2]

    vol = np.zeros((1, 1, 4, 2), np.float32)
    vol[..., 0] = [0, 9, 99, 999]
    vol[..., 1] = 5.0
    c = encoder(vol)
    c.prepare_training_data_optimized(use_log=1)
    assert c.meta_info["use_log"] is True
    assert c.channel_ranges[0] == [0.0, float(np.log1p(np.float32(999)))]
    np.testing.assert_array_equal(c.cpu_values[:, 1], 0)  # constant band: every value 0
    assert 0.99 < c.cpu_values[3, 0] <= 1.0


def test_float16_targets_from_a_float32_cube():
    vol = cube(seed=4)
    keep = vol.copy()
    c = encoder(vol, dtype="float16")
    c.prepare_training_data_optimized()
    want, _, _ = expected_normalised(keep, np.ones(24, bool))
    assert c.cpu_values.dtype == np.float16
    np.testing.assert_array_equal(c.cpu_values, want.astype(np.float16))


# A band's range may be wider than float16 holds (+/-40,000 spans 80,000): v - min and the range are computed in
# float32 and only the normalised value is rounded to float16 (in float16 they overflowed, and the band read back as
# its minimum).
@pytest.mark.parametrize("low, high", [(-5, 50), (-40000, 40000), (-32767, 32767), (-65504, 65504)])
def test_float16_cube_is_normalised_in_float32_and_rounded_once(low, high):
    vol = np.random.default_rng(5).uniform(low, high, (2, 3, 4, 2)).astype(np.float16)
    keep = vol.reshape(-1, 2).astype(np.float32)
    c = encoder(vol, dtype="float16")
    c.prepare_training_data_optimized()
    mn, mx = keep.min(axis=0), keep.max(axis=0)
    want = ((keep - mn) / ((mx - mn) + np.float32(np.float16(1e-6)))).astype(np.float16)
    assert np.shares_memory(c.cpu_values, vol) and c.cpu_values.dtype == np.float16
    np.testing.assert_array_equal(c.cpu_values, want)
    assert c.cpu_values.min() == 0 and c.cpu_values.max() <= 1
    assert c.channel_ranges == [[float(mn[b]), float(mx[b])] for b in range(2)]


def test_blocks_five_by_seven(capsys):
    vol = cube(T=2, H=5, W=7, C=3, seed=1)
    nodata = np.zeros((2, 5, 7), bool)
    nodata[1, 4, :] = True   # the last row of frame 1: its padded block row keeps no valid pixel...
    nodata[1, 2:4, 6] = True  # ...and neither does block (1, 3) of frame 1
    keep = vol.copy()
    c = encoder(vol, nodata)
    capsys.readouterr()
    c.prepare_training_data_optimized(block_size=(2.9, 2, 5))
    out = capsys.readouterr().out
    assert " -> Native block reshape: 5x7 -> 3x4, output=12\n" in out
    assert out.endswith(" -> Native spatial cache created: Shape (12, 2)\nReady for Native Training.\n")
    assert c.cpu_values.shape == (24, 12) and c.cpu_mask.shape == (24,)
    assert c.meta_info["block_size"] == [2, 2] and c.meta_info["padded_shape"] == [2, 6, 8, 3]
    assert (c.meta_info["height"], c.meta_info["width"]) == (3, 4)
    assert c.meta_info["pixel_norm_params"] == {"H": 3, "W": 4}
    assert c.meta_info["original_shape"] == [2, 5, 7, 3]
    assert c._native_pixel_mask.shape == (70,) and c._native_pixel_mask.sum() == 70 - 9

    valid = ~nodata.reshape(-1)
    norm, _, _ = expected_normalised(keep, valid)
    padded = np.zeros((2, 6, 8, 3), np.float32)
    padded[:, :5, :7] = norm.reshape(2, 5, 7, 3)
    pmask = np.zeros((2, 6, 8), bool)
    pmask[:, :5, :7] = valid.reshape(2, 5, 7)
    want = padded.reshape(2, 3, 2, 4, 2, 3).transpose(0, 1, 3, 2, 4, 5).reshape(24, 12)
    want_mask = pmask.reshape(2, 3, 2, 4, 2).transpose(0, 1, 3, 2, 4).reshape(24, 4).any(axis=1)
    np.testing.assert_array_equal(c.cpu_values, want)
    np.testing.assert_array_equal(c.cpu_mask, want_mask)
    assert not c.cpu_mask[12 + 2 * 4:].any() and not c.cpu_mask[12 + 1 * 4 + 3]
    assert (c.cpu_values[:12].reshape(3, 4, 12)[2, :, 6:] == 0).all()  # padding rows hold zeros
    np.testing.assert_array_equal(c.xyz_cache[:4, 0], np.float32([0.125, 0.375, 0.625, 0.875]))
    np.testing.assert_array_equal(c.xyz_cache[::4, 1], np.float32([1 / 6, 0.5, 5 / 6]))

    exact = encoder(cube(T=1, H=6, W=8, C=1))
    exact.prepare_training_data_optimized(block_size=[2, 2])
    assert exact.cpu_values.shape == (12, 4) and exact.meta_info["padded_shape"] == [1, 6, 8, 1]


@pytest.mark.parametrize("setup, error, match", [
    (lambda c: c.meta_info.pop("t_norms"), KeyError, "t_norms"),
    (lambda c: c.meta_info.update(t_norms=[0.0]), ValueError, "^t_norms has 1 entries for 2 frames$"),
    (lambda c: c.meta_info.update(t_norms=[0.0, float("nan")]), ValueError, "^t_norms must hold finite numbers$"),
    (lambda c: c.__setattr__("nodata_mask_vol", np.zeros((2, 3, 3), bool)), ValueError, "nodata_mask_vol holds 18"),
    (lambda c: c.__setattr__("volume", c.volume[0]), ValueError, "four dimensions"),
    (lambda c: c.__setattr__("volume", c.volume.astype(complex)), TypeError, "real numbers"),
])
def test_checks_leave_the_callers_arrays_unchanged(setup, error, match):
    vol = cube()
    keep = vol.copy()
    c = encoder(vol)
    setup(c)
    held = c.volume
    with pytest.raises(error, match=match):
        c.prepare_training_data_optimized()
    np.testing.assert_array_equal(vol, keep)
    assert c.volume is held and c.nodata_mask_vol is not None and c.cpu_values is None


@pytest.mark.parametrize("block_size", [(0, 2), (2, -1), (-2**70, 1)])
def test_block_size_below_one(block_size):
    vol = cube()
    keep = vol.copy()
    c = encoder(vol)
    with pytest.raises(ValueError, match="^block_size entries must be at least 1$"):
        c.prepare_training_data_optimized(block_size=block_size)
    np.testing.assert_array_equal(vol, keep)


@pytest.mark.parametrize("value, error, match", [
    ("0", ValueError, "^QUORLIB_NATIVE_PREP_THREADS must be positive$"),
    ("-3", ValueError, "^QUORLIB_NATIVE_PREP_THREADS must be positive$"),
    ("many", ValueError, "invalid literal for int"),
])
def test_prep_threads_setting(monkeypatch, value, error, match):
    vol = cube()
    keep = vol.copy()
    monkeypatch.setenv("QUORLIB_NATIVE_PREP_THREADS", value)
    c = encoder(vol)
    with pytest.raises(error, match=match):
        c.prepare_training_data_optimized()
    np.testing.assert_array_equal(vol, keep)
    assert c.volume is vol


def test_many_workers_give_the_same_matrix(monkeypatch):
    # 2,100,000 pixel rows: two workers when the setting allows them.
    results = []
    for threads in ("1", "8"):
        monkeypatch.setenv("QUORLIB_NATIVE_PREP_THREADS", threads)
        vol = cube(T=3, H=700, W=1000, C=1, seed=9)
        nodata = np.zeros((3, 700, 1000), bool)
        nodata[1, ::7, ::3] = True
        c = encoder(vol, nodata, dtype="float16")
        c.prepare_training_data_optimized(block_size=(2, 2))
        results.append((c.cpu_values, c.cpu_mask, c.channel_ranges))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])
    assert results[0][2] == results[1][2]


def test_read_only_volume_is_copied():
    vol = cube()
    vol.flags.writeable = False
    keep = vol.copy()
    c = encoder(vol)
    c.prepare_training_data_optimized()
    np.testing.assert_array_equal(vol, keep)
    assert not np.shares_memory(c.cpu_values, vol)


def test_integer_volume_is_converted():
    vol = np.arange(24, dtype=np.uint16).reshape(1, 2, 3, 4)
    c = encoder(vol)
    c.prepare_training_data_optimized()
    assert c.cpu_values.dtype == np.float32 and (vol == np.arange(24).reshape(1, 2, 3, 4)).all()
    assert c.channel_ranges[0] == [0.0, 20.0]


def test_prepared_arrays_are_views_of_the_encoders_state():
    """In-place edits of a training array reach what the fit and the passes read; a view outlives the encoder."""
    c = encoder(cube(C=2))
    c.prepare_training_data_optimized(block_size=(2, 2))
    c.cpu_values[::2, 1] = np.nan
    c.cpu_mask[3] = False
    assert np.isnan(c.cpu_values[::2, 1]).all() and not c.cpu_mask[3]
    assert c.cpu_values.flags.writeable and c.cpu_values.flags.c_contiguous
    times = c.time_lut
    del c
    import gc
    gc.collect()
    assert times.tolist() == [0.0, 1.0]


@pytest.mark.parametrize("name, given, dtype, shares", [
    ("cpu_values", np.ones((4, 2), np.float16), np.float16, True),
    ("cpu_values", np.ones((4, 2), np.float64), np.float64, True),
    ("cpu_values", np.ones((4, 2), np.int32), np.float32, False),
    ("cpu_values", np.ones((2, 4), np.float32).T, np.float32, False),  # made C-contiguous
    ("cpu_mask", np.array([1, 0, 2]), np.bool_, False),
    ("cpu_mask", np.array([True, False]), np.bool_, True),
    ("_native_pixel_mask", np.ones((2, 3), bool), np.bool_, True),
    ("xyz_cache", np.zeros((3, 2)), np.float32, False),
    ("time_lut", [0.0, 0.5], np.float32, False),
])
def test_assigned_training_arrays_are_converted_once(name, given, dtype, shares):
    c = QRVACompressor(train_mode="native_cpu")
    setattr(c, name, given)
    held = getattr(c, name)
    assert held.dtype == dtype and held.shape == np.shape(given) and held.flags.c_contiguous
    np.testing.assert_array_equal(held, np.asarray(given).astype(dtype))
    assert np.shares_memory(held, given) == shares
    setattr(c, name, None)
    assert getattr(c, name) is None


def test_assigned_training_arrays_refuse_other_kinds_and_copy_read_only_ones():
    c = QRVACompressor(train_mode="native_cpu")
    with pytest.raises(TypeError, match="^cpu_values must hold real numbers, not complex128$"):
        c.cpu_values = np.ones((2, 2), complex)
    frozen = np.zeros(3, np.float32)
    frozen.flags.writeable = False
    c.time_lut = frozen
    c.time_lut[0] = 5.0
    assert frozen[0] == 0.0 and c.time_lut[0] == 5.0
