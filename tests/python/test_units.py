"""The same body and domain in any unit of length: scaled by a power of two,
every build gives the same cells, classification, stencils and immersed
faces, and lengths scaled by exactly that power."""

import numpy as np
import pytest

import _quorin
from surfaces import sphere_triangles, write_binary_stl

DOMAIN = ([-1.0, -0.75, -1.0], [1.25, 1.0, 0.875])
BASE = [6, 5, 5]
SEED = [-0.9, -0.7, -0.9]
REGION = ([0.1, -0.2, -0.3], [0.9, 0.5, 0.4], 4)
LEVEL = 4

# Coordinates exact in 32 bits, so that the file scaled by 2^k holds the
# body scaled by exactly 2^k.
TRIANGLES = np.array(sphere_triangles(16, centre=(0.13, 0.07, -0.05), radius=0.55),
                     dtype=np.float32)

# The inside test's lengths were absolute: from about 2^-24 down and from
# about 2^20 up the classification changed.
EXPONENTS = [-40, -30, -24, -12, 12, 20, 24, 30, 40]


def build(tmp_path, k):
    s = 2.0 ** k
    path = write_binary_stl(tmp_path / f"body_{k}.stl", (TRIANGLES * np.float32(s)).tolist())
    scaled = lambda p: [c * s for c in p]  # noqa: E731
    manager = _quorin.QuorinManager(_quorin.BoundingBox(scaled(DOMAIN[0]), scaled(DOMAIN[1])),
                                    BASE, n_leaf_refinement=0)
    regions = [(scaled(REGION[0]), scaled(REGION[1]), REGION[2])]
    gc = manager.build_ghost_cell_mesh(path, LEVEL, scaled(SEED), regions)
    session = manager.create_axis_projected_session(path, LEVEL, regions)
    moved = session.update_ib(translation=scaled([0.05, -0.03, 0.02]),
                              rotation_quaternion=_quorin._quaternion_from_axis_angle([1, 2, 3], 0.3),
                              warn_outside_refinement=False)
    return gc, session.mesh, moved


@pytest.fixture(scope="module")
def unit_scale(tmp_path_factory):
    return build(tmp_path_factory.mktemp("unit"), 0)


GC_SAME = ["n_cells", "internal_faces_owner", "internal_faces_neighbour",
           "gc_is_fluid", "gc_cell_ids", "gc_bnd_anchor_ids", "gc_interp_stencil_indices",
           "gc_interp_stencil_weights"]
GC_SCALED = ["cell_centers", "cell_sizes", "gc_bnd_intercepts", "gc_image_points"]
AP_SAME = ["is_immersed_face", "owner_near_boundary", "neighbour_near_boundary",
           "owner_bnd_anchor_id", "neighbour_bnd_anchor_id"]
AP_SCALED = ["dist_owner_to_bnd", "dist_neighbour_to_bnd"]


@pytest.mark.parametrize("k", EXPONENTS)
def test_results_follow_the_scale_exactly(tmp_path, unit_scale, k):
    s = 2.0 ** k
    gc0, ap0, moved0 = unit_scale
    gc, ap, moved = build(tmp_path, k)
    # The unit build has ghost cells with full stencils on both sides of the
    # surface: the comparison below has something to compare.
    assert len(gc0.gc_cell_ids) > 100 and np.count_nonzero(~gc0.gc_is_fluid) > len(gc0.gc_cell_ids)
    for name in GC_SAME:
        assert np.array_equal(getattr(gc, name), getattr(gc0, name)), name
    for name in GC_SCALED:
        assert np.array_equal(getattr(gc, name), getattr(gc0, name) * s), name
    for ref, got in ((ap0, ap), (moved0, moved)):
        assert np.array_equal(got.internal_faces_owner, ref.internal_faces_owner)
        for name in AP_SAME:
            assert np.array_equal(getattr(got.ap, name), getattr(ref.ap, name)), name
        for name in AP_SCALED:
            assert np.array_equal(getattr(got.ap, name), getattr(ref.ap, name) * s), name
