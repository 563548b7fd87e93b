"""Memory that runs out: every MemoryError says what was being made and how
large, and a session's kept results go on working near the system's limit
on mappings (vm.max_map_count) instead of failing for lack of mappings.

Each case runs in a child process that limits its own address space
(RLIMIT_AS) or uses up its own mappings; nothing here changes the system."""

import json
import os
import re
import subprocess
import sys

import pytest

from surfaces import cube_stl, sphere_triangles, write_binary_stl

HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(code, *args, timeout=60):
    env = dict(os.environ, RAYON_NUM_THREADS="2")
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                         timeout=timeout, env=env, cwd=HERE)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


# Builds a sphere at level 6 with one leaf pass, once the pool and NumPy are
# in place: without a limit it prints the cells made and the address space
# the build took; with a limit (a fraction of that address space) the build's
# outcome.
LIMITED_BUILD = r"""
import json, resource, sys
from _quorin import BoundingBox, QuorinManager

def vm(field):
    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith(field)) * 1024

which, stl, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
m = QuorinManager(BoundingBox([0, 0, 0], [1, 1, 1]), [2, 2, 2], n_leaf_refinement=1)

def build(level):
    if which == "ghost-cell":
        return [m.build_ghost_cell_mesh(stl, level, [0.05, 0.05, 0.05])]
    if which == "axis-projected":
        return [m.build_axis_projected_mesh(stl, level)]
    s = m.create_axis_projected_session(stl, level)
    moved = s.update_ib(translation=[0.01, 0, 0], warn_outside_refinement=False)
    return [moved, s.remesh(translation=[0.02, 0, 0], warn_outside_refinement=False)]

build(1)
base = vm("VmSize")
if room == 0:
    cells = sorted({r.n_cells for r in build(6)})
    print(json.dumps({"cells": cells, "need": vm("VmPeak") - base}))
    sys.exit()
resource.setrlimit(resource.RLIMIT_AS, (base + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    build(6)
    print(json.dumps({"error": None}))
except MemoryError as e:
    print(json.dumps({"error": str(e)}))
"""

STEP_MESSAGE = re.compile(r"Out of memory (?:making|allocating [0-9.]+ (?:bytes|kB|MB|GB) for) "
                          r"(?P<what>.+) of (?P<count>\d+) (?P<unit>cells|faces|bytes)")
FOREST_MESSAGE = re.compile(r"Out of memory refining to level \d+: \d+ cells were being made")
# Steps that run on the finished forest: they name its cells.
FINISHED_FOREST_STEPS = {"the cut-cell marks", "the flood fill", "the fluid flags", "the face lists",
                         "the ghost-cell data", "the NumPy arrays", "a copy of the session's mesh"}


class TestMemoryLimitedBuilds:
    """A sphere at level 6 with one leaf pass (662,208 cells) in each build,
    its address space limited to 40 % and 80 % of what the build takes: the
    refinement fits, a later step does not, or even the surface file
    cannot be read: a MemoryError then names the file's size, where it
    once was a ValueError that called the file too large."""

    @pytest.mark.parametrize("which", ["ghost-cell", "axis-projected", "session"])
    def test_the_message_names_the_step_and_its_size(self, which, tmp_path):
        stl = write_binary_stl(tmp_path / "sphere.stl", sphere_triangles(64))
        (first,) = run_child(LIMITED_BUILD, which, stl, 0)
        runs = [run_child(LIMITED_BUILD, which, stl, int(f * first["need"]))[0] for f in (0.4, 0.8)]
        failed = [r["error"] for r in runs if r["error"] is not None]
        assert len(failed) >= 1, runs
        for text in failed:
            if which == "session" and FOREST_MESSAGE.fullmatch(text):
                continue  # the remesh's own forest did not fit: the forest says so
            match = STEP_MESSAGE.fullmatch(text)
            assert match, text
            if match["unit"] == "bytes":
                assert match["what"] == "the surface of a file", text
                assert int(match["count"]) == os.path.getsize(stl), text
            elif match["unit"] == "cells":
                assert match["what"] in FINISHED_FOREST_STEPS, text
                assert int(match["count"]) in first["cells"], text
            else:
                assert match["what"] == "the immersed-face data" and int(match["count"]) > max(first["cells"]), text


# A session whose results are kept while the process's mappings run out:
# the child splits one inaccessible region page by page until `leave`
# mappings are left below the system's limit, then keeps results.
KEPT_RESULTS = r"""
import ctypes, json, mmap, sys
import numpy as np
from _quorin import BoundingBox, QuorinManager

libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
PAGE = mmap.PAGESIZE
LIMIT = int(open("/proc/sys/vm/max_map_count").read())

def mappings():
    with open("/proc/self/maps") as f:
        return sum(1 for _ in f)

def use_up(leave):
    # Every other page made readable: each one splits the region once more.
    splits = (LIMIT - mappings() - leave) // 2 + 1
    size = (2 * splits + 2) * PAGE
    base = libc.mmap(None, size, 0, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x4000, -1, 0)
    for k in range(splits):
        if libc.mprotect(base + (2 * k + 1) * PAGE, PAGE, 1) != 0:
            break
    if leave == 0:  # one mapping past the limit: nothing can be mapped any more
        while libc.mmap(None, PAGE, 0, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0) != ctypes.c_void_p(-1).value:
            pass
    return base, size

stl, leave, more = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
m = QuorinManager(BoundingBox([-2] * 3, [2] * 3), [2, 2, 2], n_leaf_refinement=1)
s = m.create_axis_projected_session(stl, 5)
first = s.update_ib(translation=[0.01, 0, 0], warn_outside_refinement=False)
expected = [np.array(a) for a in (first.cell_centers, first.internal_faces_owner, first.ap.dist_owner_to_bnd)]
region = use_up(leave)
kept, error = [first], None
try:
    for i in range(more):
        kept.append(s.update_ib(translation=[0.01 * (i % 2), 0, 0], warn_outside_refinement=False))
except MemoryError as e:
    error = str(e)
held = mappings()
libc.munmap(*region)
# Writes to one result stay in it; every kept result reads as it was made.
kept[-1].cell_centers[:] = -1.0
same = all(np.array_equal(a, e) for r in kept[:-1:2]
           for a, e in zip((r.cell_centers, r.internal_faces_owner, r.ap.dist_owner_to_bnd), expected))
after = s.update_ib(translation=[0.01, 0, 0], warn_outside_refinement=False)
print(json.dumps({"kept": len(kept) - 1, "error": error, "held": held, "limit": LIMIT, "same": same,
                  "after": bool(np.array_equal(after.cell_centers, expected[0]))}))
"""


class TestKeptResultsNearTheMappingLimit:
    """A cube in [-2, 2]^3 at level 5 with one leaf pass: 63,232 cells, whose
    results each map some six memory files while mappings are plenty."""

    def test_results_go_on_as_copies_below_the_limit(self, tmp_path):
        # 3,000 mappings left: less than the margin kept for the rest of the
        # process, so results are copies from the start. 1,000 of them would
        # take some 6,000 mappings as copy-on-write mappings.
        stl = cube_stl(tmp_path, (-0.5,) * 3, (0.5,) * 3)
        (out,) = run_child(KEPT_RESULTS, stl, 3000, 1000)
        assert out["error"] is None and out["kept"] == 1000
        assert out["held"] < out["limit"] - 1000, out
        assert out["same"] and out["after"]

    def test_results_are_kept_with_a_few_mappings_left(self, tmp_path):
        # A few hundred left: the interpreter's and malloc's own mappings come
        # and go meanwhile (with 50 left they took the last one in 3 runs of
        # 22); copy-on-write mappings would take some 1,800.
        stl = cube_stl(tmp_path, (-0.5,) * 3, (0.5,) * 3)
        (out,) = run_child(KEPT_RESULTS, stl, 400, 300)
        assert out["error"] is None and out["kept"] == 300
        assert out["same"] and out["after"]

    def test_without_any_mapping_left_the_error_names_the_limit(self, tmp_path):
        stl = cube_stl(tmp_path, (-0.5,) * 3, (0.5,) * 3)
        (out,) = run_child(KEPT_RESULTS, stl, 0, 50)
        limit = out["limit"]
        assert out["error"] is not None, out
        assert re.fullmatch(r"Out of memory mappings making .+ of \d+ (cells|faces): the process holds "
                            rf"(\d+) of the system's limit of {limit} \(vm\.max_map_count\); keep fewer "
                            r"results or copy the arrays you keep \(numpy\.array\(result\.x\)\)",
                            out["error"]), out["error"]
        # The session works again once mappings are free.
        assert out["same"] and out["after"]


# A session around a sphere, its address space limited, once NumPy is
# imported and a first call has made the pool, to what the process then
# holds plus `delta` MB (less than it holds, for a negative delta).
TIGHT_SESSION = r"""
import json, resource, sys
import numpy
from _quorin import BoundingBox, QuorinManager

stl, delta = sys.argv[1], int(sys.argv[2])
m = QuorinManager(BoundingBox([0, 0, 0], [1, 1, 1]), [16, 16, 13], n_leaf_refinement=0)
m.build_axis_projected_mesh(None, 0)
held = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize')) * 1024
resource.setrlimit(resource.RLIMIT_AS, (max(held + delta * 2**20, 2**20), resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    s = m.create_axis_projected_session(stl, 5)
    kept = [s.update_ib(translation=[0.01 * i, 0, 0], warn_outside_refinement=False) for i in range(3)]
    kept += [s.mesh for i in range(3)]
    s.remesh(target_level=5, warn_outside_refinement=False)
    error = None
except MemoryError as e:
    error = str(e)
print(json.dumps({"error": error}))
"""


def test_a_limit_at_or_below_what_the_process_holds_gives_memory_errors_not_a_crash(tmp_path):
    # A worker that first joined the pool under the limit could not get its
    # thread-local data, or a worker could not be started, and the process
    # ended (some 10 of these 46 runs): every run must end with a result or
    # a MemoryError saying what ran out.
    stl = write_binary_stl(tmp_path / "sphere.stl", sphere_triangles(64))
    env = {k: v for k, v in os.environ.items() if not k.startswith("RAYON_")}
    deltas = list(range(-150, 301, 10))
    for batch in range(0, len(deltas), 8):  # a few hundred MB each
        runs = [subprocess.Popen([sys.executable, "-c", TIGHT_SESSION, stl, str(delta)], cwd=HERE, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for delta in deltas[batch:batch + 8]]
        for run in runs:
            out, err = run.communicate(timeout=120)
            assert run.returncode == 0, err
            error = json.loads(out)["error"]
            assert error is None or error.startswith("Out of memory "), error
