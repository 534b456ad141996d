"""The package's thread count (QUORLIB_THREADS) and results that do not depend on it. The setting is read once per
process, so every case runs in a child interpreter."""
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from child_env import TESTS, child_env


def run_child(code, timeout=300, **variables):
    env = child_env(TESTS, **variables)
    if "QUORLIB_THREADS" not in variables:
        env.pop("QUORLIB_THREADS", None)  # the test run's own setting
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)


TRAINER = """
    from quorlib.encoder.native_trainer import NativeTrainer
    from test_native_trainer import CONFIG
    t = NativeTrainer(CONFIG)
    print(t.n_threads, t.adapter_name)
    t.n_threads = 2
    print(t.n_threads)
"""


@pytest.mark.parametrize("value, expected", [
    ("3", "3 CPU (3 threads)\n2\n"),
    (" 1 ", "1 CPU (1 threads)\n2\n"),
    ("0", None), ("-2", None), ("1.5", None), ("four", None), ("", None), ("4097", None), ("123456789", None),
])
def test_thread_setting(value, expected):
    done = run_child(TRAINER, QUORLIB_THREADS=value)
    if expected is not None:
        assert done.returncode == 0, done.stderr
        assert done.stdout == expected
    else:
        assert done.returncode != 0
        assert f"ValueError: QUORLIB_THREADS must be an integer from 1 to 4096, not {value!r}" in done.stderr


def test_thread_count_defaults_to_the_cpus_the_process_may_use():
    done = run_child("""
        import os
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        from quorlib.encoder.native_trainer import NativeTrainer
        from test_native_trainer import CONFIG
        print(NativeTrainer(CONFIG).n_threads)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "1\n"


COMPRESS = """
    import hashlib, sys, zipfile
    from pathlib import Path
    from encoder_fixtures import write_synthetic_cube
    from server_fixtures import SIZES
    from quorlib.encoder.compressor import QRVACompressor

    folder = Path(sys.argv[1])
    write_synthetic_cube(folder, frames=5, size=32, bands=3)
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=3, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**dict(SIZES, decoder_hidden=32))
    c.fit(epochs=1, batch_size=8192, early_stop=False, importance_sampling=False)
    c.save_qrva(str(folder / "cube.qrva"), mask_mode="dynamic", save_residuals=True, residual_threshold=0.01)
    with zipfile.ZipFile(folder / "cube.qrva") as z:
        for name in sorted(z.namelist()):
            print("entry", name, hashlib.sha256(z.read(name)).hexdigest())
    print("threads", c.model.n_threads)
"""


@pytest.mark.no_sanitizer("three full training runs in child interpreters take many minutes on the sanitizer build, "
                          "whose training paths the other tests run")
def test_containers_are_bit_identical_on_any_thread_count(tmp_path):
    """One seed, importance sampling off: the same weights, metrics and container entries on 1, 2 and 5 threads
    (the batch of 8,192 samples is split over every thread)."""
    entries = {}
    for threads in (1, 2, 5):
        folder = tmp_path / f"threads{threads}"
        folder.mkdir()
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(COMPRESS), str(folder)], capture_output=True,
                              text=True, timeout=600,
                              env=child_env(TESTS, QUORLIB_THREADS=str(threads), QUORLIB_NATIVE_WORKLOAD_CAP="0"))
        assert done.returncode == 0, done.stderr[-3000:]
        lines = done.stdout.splitlines()
        assert f"threads {threads}" in lines
        entries[threads] = [line for line in lines if line.startswith("entry ")]
    assert any("chunks/" in line for line in entries[1])
    assert entries[1] == entries[2] == entries[5]


READER = """
    import quorlib
    with quorlib.open({path!r}) as ds:
        print(ds.read(time=0).shape)
"""


@pytest.mark.parametrize("variable, value, message", [
    ("QUORLIB_MEMORY_BUDGET", "", "QUORLIB_MEMORY_BUDGET must be a positive number of bytes, not ''"),
    ("QUORLIB_MEMORY_BUDGET", " ", "QUORLIB_MEMORY_BUDGET must be a positive number of bytes, not ' '"),
    ("QUORLIB_MEMORY_BUDGET", "2GB", "QUORLIB_MEMORY_BUDGET must be a positive number of bytes, not '2GB'"),
    ("QUORLIB_THREADS", "", "QUORLIB_THREADS must be an integer from 1 to 4096, not ''"),
])
def test_an_empty_setting_is_an_error_naming_the_variable(variable, value, message):
    """Only an unset variable means the default; an empty one is refused like any other odd value."""
    path = str(Path(TESTS) / "data" / "int8_per_tensor.qrva")
    done = run_child(READER.format(path=path), **{variable: value})
    assert done.returncode != 0
    lines = [line for line in done.stderr.splitlines() if line.startswith("ValueError")]
    assert lines == [f"ValueError: {message}"], done.stderr


CYCLE = """
    import os, sys, threading
    from pathlib import Path
    import numpy as np

    def settings(value):
        os.environ["QUORLIB_THREADS"] = value

    {before_import}
    import quorlib
    from quorlib.encoder.compressor import QRVACompressor
    from quorlib.encoder.native_trainer import NativeTrainer
    from encoder_fixtures import write_synthetic_cube
    from server_fixtures import SIZES
    from test_native_trainer import CONFIG

    {after_import}
    folder = Path(sys.argv[1])
    write_synthetic_cube(folder, frames=5, size=24, bands=3)
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=3, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=1, batch_size=2048, early_stop=False)
    c.save_qrva(str(folder / "cube.qrva"), mask_mode="dynamic", save_residuals=True)
    with quorlib.open(str(folder / "cube.qrva")) as ds:
        frame = np.asarray(ds.read(time=1))
        series = np.asarray(ds.series(rowcol=(3, 4)))
        window = np.asarray(ds.read(time=2, window=(0, 0, 12, 12)))
    assert np.isfinite(frame).any() and np.isfinite(series).any() and np.isfinite(window).any()
    print("tasks", len(os.listdir("/proc/self/task")))
    print("python threads", threading.active_count())
    print("trainers", c.model.n_threads, NativeTrainer(CONFIG).n_threads)
"""


@pytest.mark.parametrize("variables, before_import, after_import", [
    # the process's environment
    ({"QUORLIB_THREADS": "3"}, "", ""),
    # set in the process before the package is imported, then changed once one module used it: every module keeps
    # the value the first use read
    ({}, "settings('3')", "assert NativeTrainer(CONFIG).n_threads == 3; settings('12')"),
], ids=["environment", "set-before-import"])
def test_one_thread_pool_serves_every_module(tmp_path, variables, before_import, after_import):
    """prepare -> fit -> save -> read on QUORLIB_THREADS=3 leaves the main thread and the pool's two helpers, plus
    the Python threads still alive: the encoder, trainer, container and dataset modules share one pool, sized by one
    reading of the setting."""
    code = textwrap.dedent(CYCLE).format(before_import=before_import, after_import=after_import)
    env = child_env(TESTS, **variables)
    if "QUORLIB_THREADS" not in variables:
        env.pop("QUORLIB_THREADS", None)
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    found = dict(line.rsplit(" ", 1) for line in done.stdout.splitlines() if line.startswith(("tasks", "python")))
    assert int(found["tasks"]) <= 3 + int(found["python threads"]) - 1, done.stdout[-2000:]
    assert "trainers 3 3" in done.stdout.splitlines()
