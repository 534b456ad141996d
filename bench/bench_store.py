"""A smooth temperature-like Zarr store of `frames` frames of size x size float32 values, written chunk by chunk
(never the whole cube in memory), for the benchmarks of the streaming source; peak_mib() is the process's maximum
resident size so far."""

import resource

import numpy as np


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def write_smooth_store(store, frames, size, chunk_frames):
    import zarr
    from encoder_fixtures import days
    root = zarr.open_group(store, mode="w")
    t = root.create_dataset("time", data=np.asarray(days(*range(frames))))
    t.attrs["_ARRAY_DIMENSIONS"] = ["time"]
    for name in ("latitude", "longitude"):
        a = root.create_dataset(name, data=np.linspace(41, 40, size) if name == "latitude" else np.linspace(10, 11, size))
        a.attrs["_ARRAY_DIMENSIONS"] = [name]
    v = root.create_dataset("t2m", shape=(frames, size, size), chunks=(chunk_frames, size, size), dtype="f4",
                            fill_value=None)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    yy, xx = np.mgrid[0:size, 0:size].astype(np.float32)
    for t0 in range(0, frames, chunk_frames):
        block = np.stack([280 + 10 * np.sin(xx / 30 + t / 50) + 5 * np.cos(yy / 40)
                          for t in range(t0, min(t0 + chunk_frames, frames))])
        v[t0:t0 + len(block)] = block.astype("f4")
    zarr.consolidate_metadata(store)
