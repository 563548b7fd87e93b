"""Surface files for the build tests, written into a test's tmp_path."""

import math
import struct

# The 12 outward-facing triangles of a box, as corner indices into
# box_corners(lo, hi).
_BOX_TRIANGLES = [
    (0, 2, 1), (0, 3, 2),  # z = lo
    (4, 5, 6), (4, 6, 7),  # z = hi
    (0, 1, 5), (0, 5, 4),  # y = lo
    (2, 3, 7), (2, 7, 6),  # y = hi
    (1, 2, 6), (1, 6, 5),  # x = hi
    (0, 4, 7), (0, 7, 3),  # x = lo
]


def box_corners(lo, hi):
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    return [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0),
            (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]


def box_triangles(lo, hi):
    v = box_corners(lo, hi)
    return [(v[a], v[b], v[c]) for a, b, c in _BOX_TRIANGLES]


def write_ascii_stl(path, triangles):
    lines = ["solid body"]
    for tri in triangles:
        lines += [" facet normal 0 0 0", "  outer loop"]
        lines += ["   vertex %r %r %r" % tuple(p) for p in tri]
        lines += ["  endloop", " endfacet"]
    lines.append("endsolid body")
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def write_binary_stl(path, triangles):
    data = bytearray(80) + struct.pack("<I", len(triangles))
    for tri in triangles:
        data += struct.pack("<3f", 0.0, 0.0, 0.0)
        for p in tri:
            data += struct.pack("<3f", *p)
        data += struct.pack("<H", 0)
    path.write_bytes(bytes(data))
    return str(path)


def write_obj_boxes(path, groups):
    """One group per (name, lo, hi) box."""
    lines, base = [], 1
    for name, lo, hi in groups:
        lines.append(f"g {name}")
        lines += ["v %r %r %r" % p for p in box_corners(lo, hi)]
        lines += ["f %d %d %d" % (a + base, b + base, c + base) for a, b, c in _BOX_TRIANGLES]
        base += 8
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def cube_stl(tmp_path, lo=(0.3, 0.3, 0.3), hi=(0.7, 0.7, 0.7), name="cube.stl"):
    return write_ascii_stl(tmp_path / name, box_triangles(lo, hi))


def sphere_triangles(n, centre=(0.5, 0.5, 0.5), radius=0.3):
    """A closed lat-long sphere: n bands of latitude by n segments of
    longitude, fans at the poles, 2·n·(n-1) triangles wound outwards."""
    cx, cy, cz = centre
    rings = [[(cx + radius * math.sin(math.pi * i / n) * math.cos(2 * math.pi * j / n),
               cy + radius * math.sin(math.pi * i / n) * math.sin(2 * math.pi * j / n),
               cz + radius * math.cos(math.pi * i / n)) for j in range(n)] for i in range(1, n)]
    top, bottom = (cx, cy, cz + radius), (cx, cy, cz - radius)
    tris = []
    for j in range(n):
        k = (j + 1) % n
        tris.append((top, rings[0][j], rings[0][k]))
        for upper, lower in zip(rings, rings[1:]):
            tris.append((upper[j], lower[j], lower[k]))
            tris.append((upper[j], lower[k], upper[k]))
        tris.append((bottom, rings[-1][k], rings[-1][j]))
    return tris
