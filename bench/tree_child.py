"""One benchmark run in a child interpreter of a given package tree.

The benchmarks that compare package trees (a checkout before and after a
change) run each measurement in a child of that tree, pinned to a CPU list,
and read back the one line "RESULT {json}" it prints.
"""

import json
import os
import subprocess
import sys


def run_in_tree(tree, code, args, threads, cpus):
    env = dict(os.environ, PYTHONPATH=tree, QUORLIB_THREADS=str(threads))
    cmd = [sys.executable, "-c", code, *map(str, args)]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    # Run from the tree itself: a child started elsewhere could import the package of its working directory.
    out = subprocess.run(cmd, env=env, cwd=tree, check=True, capture_output=True, text=True).stdout
    return json.loads(next(line for line in out.splitlines() if line.startswith("RESULT "))[7:])
