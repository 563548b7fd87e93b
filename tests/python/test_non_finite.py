"""Non-finite seeds, domain boxes, translations and rotations: refused with the error
their finite counterparts get, leaving every object as it was."""

import numpy as np
import pytest

from _quorin import BoundingBox, Forest, QuorinManager
from conftest import panic_type
from surfaces import cube_stl
from test_manager import AP_MESH_NAMES, AP_NAMES, assert_same_ghost_mesh

NAN, INF = float("nan"), float("inf")
PANIC = panic_type()
SEED = [0.05, 0.05, 0.05]
IDENTITY = [1.0, 0.0, 0.0, 0.0]
TURN = [0.0, 0.0, 0.6, 0.8]  # a rotation a refused call must not take on either

SEED_OUTSIDE = ("The fluid seed point `fluid_seed_point` lies outside the computational domain "
                "(bounding box).")
BAD_BOX = "Invalid BoundingBox bounds"
BAD_TRANSLATION = "translation must be finite"
BAD_ROTATION = "rotation_quaternion must not be infinite"

# (what is called, its bad argument, exception class, exact message)
CASES = [
    # A NaN seed lies nowhere in the domain, as an infinite one does.
    ("build_ghost_cell_mesh", [NAN, 0.5, 0.5], ValueError, SEED_OUTSIDE),
    ("build_ghost_cell_mesh", [0.5, 0.5, NAN], ValueError, SEED_OUTSIDE),
    ("build_ghost_cell_mesh", [NAN, NAN, NAN], ValueError, SEED_OUTSIDE),
    ("build_ghost_cell_mesh", [INF, 0.5, 0.5], ValueError, SEED_OUTSIDE),
    ("build_ghost_cell_mesh", [0.5, -INF, 0.5], ValueError, SEED_OUTSIDE),
    # A box with an infinite corner, or with an edge beyond the largest
    # double, is as invalid as an inverted one.
    ("Forest", ([-INF, 0, 0], [1, 1, 1]), PANIC, BAD_BOX),
    ("Forest", ([0, 0, 0], [1, 1, INF]), PANIC, BAD_BOX),
    ("Forest", ([-1e308] * 3, [1e308] * 3), PANIC, BAD_BOX),
    ("QuorinManager", ([-INF, 0, 0], [1, 1, 1]), PANIC, BAD_BOX),
    ("QuorinManager", ([-INF] * 3, [INF] * 3), PANIC, BAD_BOX),
    ("QuorinManager", ([-1e308] * 3, [1e308] * 3), PANIC, BAD_BOX),
    ("QuorinManager", ([0, -1e308, 0], [1, 1e308, 1]), PANIC, BAD_BOX),
    # A translation with a NaN or infinite component, whatever comes with it.
    ("update_ib", {"translation": [NAN, 0, 0]}, ValueError, BAD_TRANSLATION),
    ("update_ib", {"translation": [0, 0, -INF], "rotation_quaternion": TURN}, ValueError,
     BAD_TRANSLATION),
    ("update_ib", {"translation": np.array([0.1, INF, NAN]), "warn_outside_refinement": False},
     ValueError, BAD_TRANSLATION),
    ("remesh", {"translation": [NAN, 0, 0]}, ValueError, BAD_TRANSLATION),
    ("remesh", {"translation": [INF, INF, INF], "target_level": 1, "rotation_quaternion": TURN,
                "refinement_regions": [((0, 0, 0), (1, 1, 1), 4)]}, ValueError, BAD_TRANSLATION),
    # An infinite rotation component would normalise to NaN (a NaN one is the
    # identity, and stays accepted).
    ("update_ib", {"rotation_quaternion": [INF, 0, 0, 0]}, ValueError, BAD_ROTATION),
    ("update_ib", {"translation": [0.1, 0, 0], "rotation_quaternion": [NAN, 0, -INF, 1]},
     ValueError, BAD_ROTATION),
    ("remesh", {"rotation_quaternion": [1, 0, 0, INF], "target_level": 3}, ValueError,
     BAD_ROTATION),
]


def mesh_bytes(mesh):
    """Every array of an axis-projected mesh, bit for bit."""
    arrays = [getattr(mesh, n) for n in AP_MESH_NAMES] + [getattr(mesh.ap, n) for n in AP_NAMES]
    return (mesh.n_cells, mesh.patch_name_to_id,
            [(a.dtype.str, a.shape, a.tobytes()) for a in arrays])


@pytest.mark.parametrize("call, bad, exc, text", CASES)
def test_refused_with_the_finite_error_and_nothing_changed(tmp_path, call, bad, exc, text):
    cube = cube_stl(tmp_path)
    manager = QuorinManager(BoundingBox([0, 0, 0], [1, 1, 1]), [2, 2, 2], 1)
    session = manager.create_axis_projected_session(cube, 2)
    before = mesh_bytes(session.mesh)

    def refused(run):
        with pytest.raises(exc) as info:
            run()
        assert type(info.value) is exc
        assert info.value.args == (text,)

    if call == "build_ghost_cell_mesh":
        reference = manager.build_ghost_cell_mesh(cube, 2, SEED)
        refused(lambda: manager.build_ghost_cell_mesh(cube, 2, bad))
        assert_same_ghost_mesh(manager.build_ghost_cell_mesh(cube, 2, SEED), reference)
    elif call in ("Forest", "QuorinManager"):
        cls = {"Forest": Forest, "QuorinManager": QuorinManager}[call]
        box = BoundingBox(*bad)
        refused(lambda: cls(box, [1, 1, 1]))
        assert (box.min, box.max) == tuple([float(v) for v in c] for c in bad)
        # A box whose edges are just finite is still a domain.
        wide = BoundingBox([-0.5e308] * 3, [0.5e308] * 3)
        if call == "Forest":
            assert Forest(wide, [1, 1, 1]).num_cells() == 1
        else:
            mesh = QuorinManager(wide, [1, 1, 1], 0).build_axis_projected_mesh(None, 0)
            assert mesh.cell_sizes.tolist() == [[1e308] * 3]
    else:
        refused(lambda: getattr(session, call)(**bad))
    # The session keeps its pose, mesh, target level and regions: a remesh
    # at its pose gives its first mesh again, and a valid move works.
    assert session.translation == [0.0, 0.0, 0.0]
    assert session.rotation_quaternion == IDENTITY
    assert mesh_bytes(session.mesh) == before
    assert mesh_bytes(session.remesh()) == before
    moved = session.update_ib(translation=[0.05, 0.0, 0.0], warn_outside_refinement=False)
    assert session.translation == [0.05, 0.0, 0.0]
    assert moved.ap.is_immersed_face.any()
