"""The environment of child interpreters started by the tests: they import the very quorlib package the test run
imports (the one in the source tree, or the sanitizer build's copy), with the tests' own folder importable too."""
import os
from pathlib import Path

import quorlib

PACKAGE_ROOT = str(Path(quorlib.__file__).resolve().parents[1])
# Set by scripts/sanitize.sh, which runs the suite on the ASan + UBSan build.
SANITIZER = os.environ.get("QUORLIB_SANITIZER") == "1"
TESTS = str(Path(__file__).resolve().parent)


def child_env(*extra_paths, **variables):
    """os.environ with PYTHONPATH starting at the package root (then `extra_paths`), updated by `variables`."""
    env = dict(os.environ)
    paths = [PACKAGE_ROOT, *map(str, extra_paths)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(variables)
    return env



def start_limited(code, *, memory_mib, env=None):
    """Starts `code` (dedented) in a child interpreter whose address space is capped at `memory_mib` MiB (not on the
    sanitizer build), with text pipes for stdin, stdout and stderr."""
    import resource
    import subprocess
    import sys
    import textwrap

    def limit():
        # AddressSanitizer reserves terabytes of address space for its shadow memory at start-up: under it an
        # address-space cap only stops the child from starting, so the sanitized run goes without one.
        if not SANITIZER:
            resource.setrlimit(resource.RLIMIT_AS, (memory_mib << 20, memory_mib << 20))

    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                            env=env if env is not None else child_env(TESTS), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit)


def run_limited(code, *, seconds, memory_mib, env=None):
    """Runs `code` (dedented) as start_limited does and kills it after `seconds`; returns (CompletedProcess, or None
    when it had to be killed, and its peak resident size in bytes, which the child prints as its last line)."""
    import subprocess
    import textwrap

    # VmHWM is the high-water mark of this process image (ru_maxrss would count the forked parent's pages).
    prog = textwrap.dedent(code) + textwrap.dedent("""
        print("peak", next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM:")))
    """)
    child = start_limited(prog, memory_mib=memory_mib, env=env)
    try:
        out, err = child.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return None, None
    lines = out.splitlines()
    peak = int(lines[-1].split()[1]) if lines and lines[-1].startswith("peak ") else None
    return subprocess.CompletedProcess(child.args, child.returncode, out, err), peak
