"""field_decoder: the native profile, the adapter list, the shared WGPU pool and
FieldDecoder. This machine has no GPU: WGPU behaviour is driven through
doubles of the extension's NativeWgpuDecoder placed on quorlib._native."""

import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorlib._native as native
from quorlib.reader import field_decoder as fd
from quorlib.reader.weight_packing import packed_weights

from network_fixtures import random_weights
from weights_reference import SMALL_CONFIG, write_payload

CONFIG = dict(SMALL_CONFIG)
CONFIG_JSON = json.dumps(CONFIG)
OTHER_JSON = json.dumps(dict(CONFIG, n_bands=2))


def n_params(config_json=CONFIG_JSON):
    return native.FieldDecoder(config_json).n_params


def weights(seed=0, config_json=CONFIG_JSON):
    return random_weights(n_params(config_json), seed)


COORDS = np.random.default_rng(7).random((33, 3)).astype(np.float32)


def cpu_forward(w, coords=COORDS, config_json=CONFIG_JSON):
    d = native.FieldDecoder(config_json)
    d.load_weights(w)
    return d.forward(coords)


# ---------------------------------------------------------------- profile

@pytest.mark.parametrize("config", [
    {}, dict(CONFIG), {"norm_mode": None}, {"norm_mode": "3"}, {"norm_mode": 3.0}, {"norm_mode": 3.7},
    {"enable_deformation": False}, {"enable_deformation": 0}, {"enable_deformation": None},
    {"spatial_dims": "2"}, {"spatial_dims": 2.5},
])
def test_profile_accepts(config):
    assert fd.validate_native_config(config) is None


PREFIX, SUFFIX = "Native V1 cannot interpret ", "; this native-only build supports norm_mode=3 hash3d models only."


@pytest.mark.parametrize("config, issues", [
    ({"type": "QRVANetworkTorch"}, "model type 'QRVANetworkTorch'"),
    ({"type": "it's"}, "model type \"it's\""),
    ({"spatial_dims": 3, "temporal_mode": "latent"}, "spatial_dims=3, temporal_mode='latent'"),
    ({"spatial_dims": 3.0}, "spatial_dims=3"),
    ({"norm_mode": 2}, "norm_mode=2"),
    ({"norm_mode": 2.0}, "norm_mode=2.0"),
    ({"enable_deformation": "false"}, "deformation network"),
    ({"temporal_mode": "HASH3D\n"}, "temporal_mode='HASH3D\\n'"),
    ({"type": 1, "spatial_dims": 1, "norm_mode": 0, "enable_deformation": True, "temporal_mode": None},
     "model type '1', spatial_dims=1, norm_mode=0, deformation network, temporal_mode='None'"),
])
def test_profile_lists_every_issue(config, issues):
    with pytest.raises(fd.NativeCapabilityError) as exc:
        fd.validate_native_config(config)
    assert str(exc.value) == PREFIX + issues + SUFFIX
    assert isinstance(exc.value, ValueError)


def test_profile_conversion_errors_and_types():
    with pytest.raises(ValueError, match="invalid literal") as exc:
        fd.validate_native_config({"type": "x", "spatial_dims": "two"})
    assert not isinstance(exc.value, fd.NativeCapabilityError)
    with pytest.raises(TypeError):
        fd.validate_native_config({"norm_mode": [3]})
    with pytest.raises(TypeError, match="model_config"):
        fd.validate_native_config([("type", "QRVANetwork")])
    assert fd.NativeCapabilityError.__doc__ == "Raised when a model layout is outside the Native V1 profile."
    assert fd.validate_native_config.__doc__.strip().endswith(
        "Reject layouts that Native cannot interpret without changing semantics.")


def test_adapter_list(monkeypatch):
    assert fd.HAS_NATIVE is True and fd._native is native
    assert fd.list_wgpu_adapters() == []
    adapters = [{"index": 0, "name": "A", "backend": "Vulkan", "device_type": "DiscreteGpu",
                 "max_storage_buffers_per_shader_stage": 8, "preferred": True}]
    monkeypatch.setattr(native, "wgpu_adapters_json", lambda: json.dumps(adapters))
    assert fd.list_wgpu_adapters() == adapters
    monkeypatch.setattr(native, "wgpu_adapters_json", lambda: "[")
    with pytest.raises(ValueError):
        fd.list_wgpu_adapters()
    monkeypatch.delattr(native, "wgpu_adapters_json")
    assert fd.list_wgpu_adapters() == []
    monkeypatch.setattr(fd, "HAS_NATIVE", False)
    assert fd.list_wgpu_adapters() == []


def test_missing_extension():
    code = (
        "import sys\n"
        "sys.modules['quorlib._native'] = None  # importing it now raises ImportError\n"
        "from quorlib.reader import field_decoder as fd\n"
        "assert fd.HAS_NATIVE is False and fd._native is None\n"
        "assert fd.list_wgpu_adapters() == []\n"
        "for make in (lambda: fd.FieldDecoder({}), lambda: fd.NativeWgpuDecoderPool(1)):\n"
        "    try:\n"
        "        make()\n"
        "    except RuntimeError as e:\n"
        "        print(e)\n"
    )
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", code], check=True, cwd=root, capture_output=True, text=True).stdout
    assert out.splitlines() == [
        "Native decoding requires a build of quorlib that includes the built-in native extension quorlib._native.",
        "shared WGPU decoder pools require the quorlib._native extension",
    ]


# ---------------------------------------------------------------- doubles

class Log(list):
    def count_of(self, what):
        return sum(1 for e in self if e[0] == what)


@pytest.fixture
def wgpu(monkeypatch):
    """A double of the WGPU decoder that computes on the CPU decoder, and its event log."""
    log = Log()

    class WgpuDouble:
        adapter_name = "Test adapter"
        weight_buffer_count = 3
        cache_allocation_count = 5
        fused_decode_min_batch = 1024
        cooperative_decode_enabled = 1
        area_query_limit = 64
        refuse_packing = False
        fail_queries = 0

        def __init__(self, config_json):
            log.append(("new", config_json))
            self.cpu = native.FieldDecoder(config_json)
            self.output_dim = self.cpu.output_dim
            self.decoder_in_dim = self.cpu.decoder_in_dim

        def load_weights(self, values):
            assert values.dtype == np.float32 and values.flags.c_contiguous
            log.append(("load", values.size))
            return self.cpu.load_weights(values)

        def load_weight_packing(self, raw, recipe):
            if WgpuDouble.refuse_packing:
                raise ValueError("packed form refused")
            log.append(("load_packed", len(raw)))
            return self.cpu.load_weight_packing(raw, recipe)

        def _query(self):
            if WgpuDouble.fail_queries:
                WgpuDouble.fail_queries -= 1
                raise RuntimeError("device lost")

        def forward(self, coords):
            self._query()
            log.append(("forward", len(coords)))
            return self.cpu.forward(coords).tolist()  # any array-like is accepted

        def forward_window(self, *args):
            self._query()
            log.append(("window", args))
            return self.cpu.forward_window(*args)

        def forward_area(self, coords, layout, areas, corrections):
            log.append(("area", coords.dtype, layout.dtype, areas.dtype, corrections.shape))
            return [float(corrections.sum()), 1.0]

    monkeypatch.setattr(native, "NativeWgpuDecoder", WgpuDouble)
    WgpuDouble.log = log
    return WgpuDouble


@pytest.fixture
def wgpu_unpacked(wgpu, monkeypatch):
    """The double without a packed upload."""
    class Plain(wgpu):
        pass
    Plain.load_weight_packing = property(lambda self: (_ for _ in ()).throw(AttributeError("none")))
    monkeypatch.setattr(native, "NativeWgpuDecoder", Plain)
    return Plain


# ---------------------------------------------------------------- pool

def test_pool_construction(monkeypatch):
    assert fd.NativeWgpuDecoderPool().max_slots == 2
    assert fd.NativeWgpuDecoderPool(2.9).max_slots == 2
    for bad in (0, -1, 0.5):
        with pytest.raises(ValueError, match="^max_slots must be positive$"):
            fd.NativeWgpuDecoderPool(bad)
    with pytest.raises(TypeError, match="max_slots"):
        fd.NativeWgpuDecoderPool("2")
    monkeypatch.setattr(fd, "HAS_NATIVE", False)
    with pytest.raises(ValueError, match="max_slots must be positive"):
        fd.NativeWgpuDecoderPool(0)  # checked first
    with pytest.raises(RuntimeError, match="^shared WGPU decoder pools require the quorlib._native extension$"):
        fd.NativeWgpuDecoderPool(1)


def test_new_pool_state():
    pool = fd.NativeWgpuDecoderPool(3)
    assert pool.cache_info() == {
        "slots": 0, "max_slots": 3, "hits": 0, "uploads": 0, "quantized_uploads": 0, "quantized_fallbacks": 0,
        "uploaded_bytes": 0, "evictions": 0, "decoder_rebuilds": 0, "resident_weight_bytes": 0}
    assert list(pool.cache_info()) == ["slots", "max_slots", "hits", "uploads", "quantized_uploads",
                                       "quantized_fallbacks", "uploaded_bytes", "evictions", "decoder_rebuilds",
                                       "resident_weight_bytes"]
    assert [pool.new_owner() for _ in range(3)] == [1, 2, 3]
    assert pool.clear() == 0
    assert pool.new_owner() == 4
    assert pool.owner_info((1, 1)) == {"resident": False}
    assert isinstance(pool._lock, type(threading.RLock()))


def test_pool_hit_does_not_touch_the_weights(wgpu):
    pool = fd.NativeWgpuDecoderPool(2)
    calls = []
    source = lambda: calls.append(1) or weights()  # noqa: E731
    info = pool.prepare((1, 1), CONFIG_JSON, source)
    assert info == {"loaded": n_params(), "adapter_name": "Test adapter", "weight_buffer_count": 3}
    out = pool.forward((1, 1), CONFIG_JSON, source, COORDS)
    assert isinstance(out, np.ndarray)
    np.testing.assert_array_equal(out, cpu_forward(weights()))
    window = pool.forward_window((1, 1), CONFIG_JSON, source, 2, 3, 16.0, 8.0, 4, 10, 0.25)
    assert window.shape == (10, 3)
    assert wgpu.log[-1] == ("window", (2, 3, 16.0, 8.0, 4, 10, 0.25))
    assert calls == [1]
    c = pool.cache_info()
    assert (c["hits"], c["uploads"], c["slots"], c["decoder_rebuilds"]) == (2, 1, 1, 1)
    assert c["uploaded_bytes"] == c["resident_weight_bytes"] == 4 * n_params()
    # the same key with another configuration text is a miss and fills a new slot
    pool.prepare((1, 1), OTHER_JSON, weights(config_json=OTHER_JSON))
    assert pool.cache_info()["slots"] == 2


@pytest.mark.parametrize("texts, rebuilds", [((CONFIG_JSON, CONFIG_JSON), 1), ((CONFIG_JSON, OTHER_JSON), 3)])
def test_one_slot_taken_over_a_b_a(wgpu, texts, rebuilds):
    pool = fd.NativeWgpuDecoderPool(1)
    w = {t: weights(config_json=t) for t in set(texts)}
    for key, text in (("A", texts[0]), ("B", texts[1]), ("A", texts[0])):
        pool.prepare(key, text, w[text])
    c = pool.cache_info()
    assert (c["uploads"], c["evictions"], c["decoder_rebuilds"], c["hits"], c["slots"]) == (3, 2, rebuilds, 0, 1)
    assert wgpu.log.count_of("new") == rebuilds
    assert pool.owner_info("A")["resident"] and not pool.owner_info("B")["resident"]


def test_least_recently_used_is_taken_over(wgpu):
    pool = fd.NativeWgpuDecoderPool(2)
    w = weights()
    pool.prepare("A", CONFIG_JSON, w)
    pool.prepare("B", CONFIG_JSON, w)
    pool.prepare("A", CONFIG_JSON, w)  # hit: B is now the oldest
    pool.prepare("C", CONFIG_JSON, w)
    assert [s.owner_key for s in pool._slots] == ["A", "C"]
    assert [pool.owner_info(k)["resident"] for k in "ABC"] == [True, False, True]
    assert pool._slots[0].last_used < pool._slots[1].last_used


def test_owner_info(wgpu):
    pool = fd.NativeWgpuDecoderPool(1)
    pool.prepare("A", CONFIG_JSON, weights())
    assert pool.owner_info("A") == {
        "resident": True, "adapter_name": "Test adapter", "weight_buffer_count": 3, "cache_allocation_count": 5,
        "cooperative_decode_enabled": True, "fused_decode_enabled": False, "fused_decode_min_batch": 1024}
    clock = pool._clock
    pool.owner_info("A")
    pool.cache_info()
    assert pool._clock == clock  # neither touches
    assert pool.clear() == 1 and pool.clear() == 0
    assert pool.owner_info("A") == {"resident": False}
    assert pool.cache_info()["uploads"] == 1  # counters survive clear


def test_packed_uploads_and_their_fallbacks(wgpu):
    raw, info = write_payload([weights()[:-100], weights()[-100:]], ["spatial", "decoder"], 16)
    packed = packed_weights(raw, info)
    pool = fd.NativeWgpuDecoderPool(1)
    pool.prepare("A", CONFIG_JSON, packed)
    c = pool.cache_info()
    assert (c["quantized_uploads"], c["quantized_fallbacks"], c["uploaded_bytes"]) == (1, 0, len(raw))
    assert c["resident_weight_bytes"] == packed.nbytes == 4 * n_params()
    wgpu.refuse_packing = True  # a refusal with an invalid-value error falls back to float32
    pool.prepare("B", CONFIG_JSON, packed)
    c = pool.cache_info()
    assert (c["quantized_uploads"], c["quantized_fallbacks"], c["uploaded_bytes"]) == (
        1, 1, len(raw) + 4 * n_params())
    np.testing.assert_array_equal(pool.forward("B", CONFIG_JSON, packed, COORDS), cpu_forward(packed.decode()))


def test_packed_upload_without_the_packed_operation(wgpu_unpacked):
    raw, info = write_payload([weights()], ["decoder"], 8)
    packed = packed_weights(raw, info)
    pool = fd.NativeWgpuDecoderPool(1)
    pool.prepare("A", CONFIG_JSON, packed)
    c = pool.cache_info()
    assert (c["quantized_uploads"], c["quantized_fallbacks"], c["uploaded_bytes"]) == (0, 1, 4 * n_params())
    count, used_packed, sent = fd._upload_native_weights(native.FieldDecoder(CONFIG_JSON), packed)
    assert (count, used_packed, sent) == (n_params(), True, len(raw))


def test_plain_list_weights_upload_as_float32(wgpu):
    pool = fd.NativeWgpuDecoderPool(1)
    pool.prepare("A", CONFIG_JSON, weights().astype(np.float64).tolist())
    assert pool.cache_info()["uploaded_bytes"] == 4 * n_params()


def test_failing_weights_source_leaves_an_unowned_slot(wgpu):
    pool = fd.NativeWgpuDecoderPool(2)
    pool.prepare("A", CONFIG_JSON, weights())

    def broken():
        raise OSError("weights gone")
    with pytest.raises(OSError, match="weights gone"):
        pool.prepare("B", CONFIG_JSON, broken)
    assert pool.cache_info()["slots"] == 2 and pool.cache_info()["uploads"] == 1
    assert pool._slots[1].owner_key is None and pool._slots[1].last_used == 0
    pool.prepare("C", CONFIG_JSON, weights())  # takes the unowned slot first, without an eviction
    assert [s.owner_key for s in pool._slots] == ["A", "C"]
    assert pool.cache_info()["evictions"] == 0


def test_failing_rebuild_keeps_the_owner(wgpu, monkeypatch):
    pool = fd.NativeWgpuDecoderPool(1)
    pool.prepare("A", CONFIG_JSON, weights())
    monkeypatch.setattr(native, "NativeWgpuDecoder", lambda text: (_ for _ in ()).throw(RuntimeError("no device")))
    with pytest.raises(RuntimeError, match="no device"):
        pool.prepare("B", OTHER_JSON, weights(config_json=OTHER_JSON))
    assert pool.owner_info("A")["resident"]
    assert pool.cache_info()["evictions"] == 1


def test_pool_argument_types(wgpu):
    pool = fd.NativeWgpuDecoderPool(1)
    with pytest.raises(TypeError, match="config_json"):
        pool.prepare("A", b"{}", weights())
    with pytest.raises(TypeError, match="width"):
        pool.forward_window("A", CONFIG_JSON, weights(), 0, 0, 1.0, 1.0, "4", 4, 0.0)
    with pytest.raises(TypeError, match="config_json"):
        fd._WgpuDecoderSlot(None, object())
    slot = fd._WgpuDecoderSlot("{}", "decoder")
    assert (slot.owner_key, slot.last_used, slot.weight_count, slot.weight_bytes) == (None, 0, 0, 0)


def test_pool_lock_waits_without_holding_the_gil(wgpu):
    pool = fd.NativeWgpuDecoderPool(1)
    w = weights()
    pool.prepare("A", CONFIG_JSON, w)
    done = []
    with pool._lock:
        with pool._lock:  # re-entrant
            worker = threading.Thread(target=lambda: done.append(pool.forward("A", CONFIG_JSON, w, COORDS)))
            worker.start()
            worker.join(0.2)  # the worker waits for the lock while this thread keeps running Python
            assert not done
    worker.join()
    assert len(done) == 1


# ---------------------------------------------------------------- FieldDecoder

def test_construction_errors(monkeypatch):
    with pytest.raises(ValueError, match="^native device must be 'cpu', 'wgpu', or 'cuda'$"):
        fd.FieldDecoder(CONFIG, "gpu")
    with pytest.raises(ValueError, match="native device must be"):
        fd.FieldDecoder(CONFIG, "CPU")
    with pytest.raises(fd.NativeCapabilityError):
        fd.FieldDecoder(dict(CONFIG, temporal_mode="latent"), "gpu")  # the profile comes first
    with pytest.raises(ValueError, match="^decoder_pool is only valid for device='wgpu'$"):
        fd.FieldDecoder(CONFIG, "cpu", fd.NativeWgpuDecoderPool(1))
    with pytest.raises(TypeError, match="model_config"):
        fd.FieldDecoder(CONFIG_JSON)
    with pytest.raises(TypeError, match="device"):
        fd.FieldDecoder(CONFIG, device=None)
    with pytest.raises(RuntimeError, match="No CUDA device is available"):
        fd.FieldDecoder(CONFIG, "cuda")
    monkeypatch.setattr(fd, "HAS_NATIVE", False)
    with pytest.raises(fd.NativeCapabilityError):
        fd.FieldDecoder(dict(CONFIG, norm_mode=1))
    with pytest.raises(RuntimeError, match="built-in native extension"):
        fd.FieldDecoder(CONFIG)


def test_cpu_instance():
    d = fd.FieldDecoder(CONFIG)
    assert (d.device, d.last_device, d.adapter_name, d.out_dim) == ("cpu", "cpu", "CPU", 3)
    assert d.decoder_in_dim == native.FieldDecoder(CONFIG_JSON).decoder_in_dim
    assert d._config_json == CONFIG_JSON
    with pytest.raises(RuntimeError, match="no weights"):
        d.forward(COORDS)  # a CPU error reaches the caller unchanged
    assert d.fallback_reason is None
    w = weights()
    assert d.load_weights(w.astype(np.float64)) == n_params()
    assert d._weights is None and d._cpu_decoder is None
    np.testing.assert_array_equal(d.forward(COORDS.astype(np.float64)), cpu_forward(w))
    assert (d.area_query_limit, d.weight_buffer_count, d.fused_decode_enabled) == (0, 0, False)
    with pytest.raises(fd.NativeCapabilityError, match="^GPU area reduction is unavailable$"):
        d.forward_area(COORDS, [0], [1.0], [0.0])
    with pytest.raises(TypeError, match="width"):
        d.forward_window(0, 0, 1.0, 1.0, None, 4, 0.0)
    assert not d.uses_shared_wgpu_pool


def test_wgpu_falls_back_silently_on_this_machine(capsys):
    d = fd.FieldDecoder(CONFIG, "wgpu")
    assert (d.device, d.last_device, d.adapter_name, d.uses_shared_wgpu_pool) == ("cpu", "cpu", "CPU", False)
    assert d.fallback_reason == "No WGPU adapter is available: this build of quorlib has no GPU backend."
    assert d._cpu_decoder is None
    w = weights()
    d.load_weights(w, copy_fallback=False)
    assert d._cpu_decoder is d._decoder and d._weights is w
    np.testing.assert_array_equal(d.forward(COORDS), cpu_forward(w))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("copy_fallback", [True, False])
def test_direct_wgpu_keeps_weights_for_a_fallback(wgpu, copy_fallback):
    d = fd.FieldDecoder(CONFIG, "wgpu")
    assert (d.device, d.adapter_name, d.fallback_reason) == ("wgpu", "Test adapter", None)
    w = weights()
    d.load_weights(w, copy_fallback=copy_fallback)
    assert (d._weights is w) is not copy_fallback
    np.testing.assert_array_equal(d._weights, w)
    assert d._cpu_decoder is None
    assert d.weight_buffer_count == 3 and d.cooperative_decode_enabled is True and d.area_query_limit == 64
    np.testing.assert_array_equal(d.forward(COORDS), cpu_forward(w))
    wgpu.fail_queries = 1
    np.testing.assert_array_equal(d.forward(COORDS), cpu_forward(w))  # retried on the CPU
    assert (d.device, d.last_device, d.fallback_reason) == ("cpu", "cpu", "device lost")
    assert d._weights is None and d._cpu_decoder is d._decoder
    assert d.area_query_limit == 0


def test_direct_wgpu_upload_failure_switches(wgpu):
    d = fd.FieldDecoder(CONFIG, "wgpu")
    wgpu.load_weights = lambda self, values: (_ for _ in ()).throw(MemoryError("out of device memory"))
    assert d.load_weights(weights()) == n_params()
    assert (d.device, d.fallback_reason) == ("cpu", "out of device memory")
    assert d._cpu_decoder is d._decoder and d._weights is not None


def test_direct_wgpu_query_without_weights_raises(wgpu):
    d = fd.FieldDecoder(CONFIG, "wgpu")
    wgpu.fail_queries = 1
    with pytest.raises(RuntimeError, match="device lost"):
        d.forward_window(0, 0, 4.0, 4.0, 2, 4, 0.5)
    assert d.device == "wgpu" and d.fallback_reason is None


def test_pooled_instance(wgpu):
    pool = fd.NativeWgpuDecoderPool(1)
    d = fd.FieldDecoder(CONFIG, "wgpu", decoder_pool=pool)
    assert (d.device, d.last_device, d.adapter_name) == ("wgpu", "wgpu", "Shared WGPU decoder pool")
    assert d.uses_shared_wgpu_pool and d._decoder is None and d._pool_owner == 1
    assert (d.out_dim, d.decoder_in_dim) == (3, native.FieldDecoder(CONFIG_JSON).decoder_in_dim)
    assert wgpu.log.count_of("new") == 0  # no device work before weights arrive
    with pytest.raises(RuntimeError, match="^shared WGPU decoder weights are unavailable$"):
        d.forward(COORDS)
    assert d.weight_buffer_count == 0  # not resident: defaults, no upload
    w = weights()
    assert d.load_weights(w) == n_params()
    assert d._pool_owner_key() == (1, 1) and d.adapter_name == "Test adapter"
    d.load_weights(w)
    assert d._pool_owner_key() == (1, 2)
    np.testing.assert_array_equal(d.forward(COORDS), cpu_forward(w))
    assert d.last_device == "wgpu"
    assert (d.weight_buffer_count, d.cache_allocation_count, d.fused_decode_min_batch) == (3, 5, 1024)
    assert d.cooperative_decode_enabled is True and d.fused_decode_enabled is False
    assert d.area_query_limit == 64
    assert d.forward_area(COORDS, [1.0, 2.0], [0.5], np.ones((2, 2))).tolist() == [4.0, 1.0]
    assert wgpu.log[-1] == ("area", np.float32, np.uint32, np.float32, (4,))


def test_pooled_reload_callback_after_eviction(wgpu):
    pool = fd.NativeWgpuDecoderPool(1)
    a = fd.FieldDecoder(CONFIG, "wgpu", pool)
    b = fd.FieldDecoder(CONFIG, "wgpu", pool)
    wa, wb = weights(1), weights(2)
    calls = []
    a.load_weights(wa, reload_callback=lambda: calls.append(1) or wa)
    assert a._weights is None and calls == []
    b.load_weights(wb)  # evicts a
    assert a.weight_buffer_count == 0 and a.fused_decode_enabled is False  # evicted: defaults, no upload
    assert calls == []
    np.testing.assert_array_equal(a.forward(COORDS), cpu_forward(wa))
    assert calls == [1]
    np.testing.assert_array_equal(a.forward(COORDS), cpu_forward(wa))  # resident again: a hit
    assert calls == [1]
    np.testing.assert_array_equal(b.forward(COORDS), cpu_forward(wb))  # b kept its own copy
    assert pool.cache_info()["evictions"] == 3


def test_pooled_packed_weights_are_kept_compact(wgpu):
    raw, info = write_payload([weights()[:-64], weights()[-64:]], ["spatial", "decoder"], 8)
    packed = packed_weights(raw, info)
    pool = fd.NativeWgpuDecoderPool(1)
    d = fd.FieldDecoder(CONFIG, "wgpu", pool)
    d.load_weights(packed)
    assert d._weights is packed
    assert pool.cache_info()["quantized_uploads"] == 1
    np.testing.assert_array_equal(d.forward(COORDS), cpu_forward(packed.decode()))


def test_pooled_query_failure_retries_on_the_cpu(wgpu):
    pool = fd.NativeWgpuDecoderPool(1)
    d = fd.FieldDecoder(CONFIG, "wgpu", pool)
    w = weights()
    d.load_weights(w, copy_fallback=False)
    wgpu.fail_queries = 1
    out = d.forward_window(0, 0, 8.0, 8.0, 4, 12, 0.5)
    np.testing.assert_array_equal(out, native_window(w, (0, 0, 8.0, 8.0, 4, 12, 0.5)))
    assert (d.device, d.fallback_reason, d.uses_shared_wgpu_pool) == ("cpu", "device lost", False)
    assert d._weights is None and d._weight_loader is None and d._cpu_decoder is d._decoder
    assert d._decoder_pool is pool
    d.load_weights(weights(3))  # later loads go straight to the CPU decoder
    assert pool.cache_info()["uploads"] == 1


def test_pooled_prepare_failure_switches(wgpu, monkeypatch):
    pool = fd.NativeWgpuDecoderPool(1)
    d = fd.FieldDecoder(CONFIG, "wgpu", pool)
    monkeypatch.setattr(native, "NativeWgpuDecoder", lambda text: (_ for _ in ()).throw(RuntimeError("adapter lost")))
    w = weights()
    callback = lambda: w  # noqa: E731
    assert d.load_weights(w, reload_callback=callback) == n_params()
    assert (d.device, d.fallback_reason, d._weights, d._weight_loader) == ("cpu", "adapter lost", None, None)
    np.testing.assert_array_equal(d.forward(COORDS), cpu_forward(w))


def native_window(w, args):
    d = native.FieldDecoder(CONFIG_JSON)
    d.load_weights(w)
    return d.forward_window(*args)
