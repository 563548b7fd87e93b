"""A surface file with a NaN or infinite vertex coordinate is refused by every build
with the loader's ValueError, naming the file and the place; a NaN normal is not a
coordinate and changes nothing."""

import pytest

from _quorin import BoundingBox, QuorinManager
from surfaces import box_triangles, write_ascii_stl, write_binary_stl, write_obj_boxes
from test_manager import assert_same_ghost_mesh

NAN, INF = float("nan"), float("inf")
CUBE = box_triangles((0.3, 0.3, 0.3), (0.7, 0.7, 0.7))
SEED = [0.05, 0.05, 0.05]
NOT_FINITE = "has a vertex coordinate that is not a finite"


def with_coordinate(triangle, corner, axis, value):
    """The cube's triangles with one coordinate replaced."""
    triangles = [list(map(list, t)) for t in CUBE]
    triangles[triangle][corner][axis] = value
    return triangles


def binary_nan(tmp_path):
    return write_binary_stl(tmp_path / "body.stl", with_coordinate(5, 1, 2, NAN))


def ascii_beyond_float(tmp_path):
    # Written as '1e+39': beyond the 32-bit range, it rounds to infinity.
    return write_ascii_stl(tmp_path / "body.stl", with_coordinate(3, 2, 0, 1e39))


def obj_nan(tmp_path):
    path = write_obj_boxes(tmp_path / "body.obj", [("hull", (0.3, 0.3, 0.3), (0.7, 0.7, 0.7))])
    lines = open(path).read().split("\n")
    lines[3] = "v 0.7 nan 0.3"  # the third of the eight corners
    open(path, "w").write("\n".join(lines))
    return path


# (file writer, message after the path)
CASES = [
    (binary_nan, "Failed to read STL file: {}: triangle 5 (counting from 0) "
                 f"{NOT_FINITE} 32-bit float (nan)"),
    # Facet j takes lines 2 + 7j to 8 + 7j, its corner k line 4 + 7j + k.
    (ascii_beyond_float, f"Failed to read STL file: {{}}: line 27 {NOT_FINITE} 32-bit float ('1e+39')"),
    (obj_nan, f"Failed to parse OBJ file: parse error (L4): {{}}: line 4 {NOT_FINITE} "
              "64-bit float ('nan')."),
]

BUILDS = {
    "build_ghost_cell_mesh": lambda m, path: m.build_ghost_cell_mesh(path, 2, SEED),
    "build_axis_projected_mesh": lambda m, path: m.build_axis_projected_mesh(path, 2),
    "create_axis_projected_session": lambda m, path: m.create_axis_projected_session(path, 2),
}


@pytest.mark.parametrize("build", sorted(BUILDS))
@pytest.mark.parametrize("write, message", CASES, ids=[c[0].__name__ for c in CASES])
def test_every_build_refuses_the_file(tmp_path, build, write, message):
    path = write(tmp_path)
    manager = QuorinManager(BoundingBox([0, 0, 0], [1, 1, 1]), [2, 2, 2], 1)
    with pytest.raises(ValueError) as info:
        BUILDS[build](manager, path)
    assert type(info.value) is ValueError
    assert info.value.args == (message.format(path),)


def test_a_nan_normal_changes_nothing(tmp_path):
    clean = write_binary_stl(tmp_path / "clean.stl", CUBE)
    nan_normals = tmp_path / "nan_normals.stl"
    data = bytearray(open(clean, "rb").read())
    for record in (0, 7, 11):
        data[84 + 50 * record:84 + 50 * record + 12] = b"\x00\x00\xc0\x7f" * 3  # NaN, NaN, NaN
    nan_normals.write_bytes(bytes(data))
    manager = QuorinManager(BoundingBox([0, 0, 0], [1, 1, 1]), [2, 2, 2], 1)
    want = manager.build_ghost_cell_mesh(clean, 4, SEED)
    assert len(want.gc_cell_ids) > 0
    assert_same_ghost_mesh(manager.build_ghost_cell_mesh(str(nan_normals), 4, SEED), want)
