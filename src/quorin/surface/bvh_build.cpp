// The triangle hierarchy's build: a binned-SAH bounding-volume hierarchy over
// the triangles' boxes, stored as a flat depth-first node array. The upper
// levels are split on the calling thread, the ranges below them built as
// independent jobs on the pool; every split is a pure function of its range,
// so the tree is the same for any thread count.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "quorin/error.hpp"
#include "quorin/runtime/parallel.hpp"
#include "quorin/surface/bvh.hpp"
#include "quorin/surface/predicates.hpp"

namespace quorin {

using namespace geom;

namespace {

constexpr int BINS = 16;
constexpr std::uint32_t MAX_LEAF = 8;
// Ranges at most this long are built as independent jobs on the pool; the
// upper part splits exactly as a job would, so the tree does not depend on
// it. Small enough that a surface of a few thousand triangles is built on
// the whole pool (the bunny: 3.7 -> 1.4 ms on 8 threads).
constexpr std::size_t JOB_SIZE = 512;
// Ranges at least this long are binned in parallel chunks.
constexpr std::size_t PARALLEL_BINNING = std::size_t{1} << 16;
constexpr std::size_t BINNING_GRAIN = std::size_t{1} << 14;
// Upper ranges at least this long split their two halves at once.
constexpr std::size_t PARALLEL_TOP = 4 * JOB_SIZE;
// From this depth on nodes are split at the median, which bounds the depth
// by MEDIAN_DEPTH + 32 whatever the input.
constexpr int MEDIAN_DEPTH = 48;

struct Aabb {
    Vec3 lo{INF, INF, INF};
    Vec3 hi{-INF, -INF, -INF};

    void grow(const Aabb& o) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], o.lo[a]);
            hi[a] = std::max(hi[a], o.hi[a]);
        }
    }
    void grow(const Vec3& p) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    // Half the surface area (0 for an empty box).
    double half_area() const {
        const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
        if (!(dx >= 0 && dy >= 0 && dz >= 0)) return 0;
        return (dx * dy + dy * dz) + dz * dx;
    }
};


// A triangle's box, rounded outwards to single precision.
struct Prim {
    std::array<float, 3> lo;
    std::array<float, 3> hi;
    std::uint32_t tri;

    double centroid(int a) const { return 0.5 * static_cast<double>(lo[a]) + 0.5 * static_cast<double>(hi[a]); }
    Vec3 centroid() const { return {centroid(0), centroid(1), centroid(2)}; }
    Vec3 dlo() const { return {lo[0], lo[1], lo[2]}; }
    Vec3 dhi() const { return {hi[0], hi[1], hi[2]}; }
};

// Bounds of a range and of its centroids.
struct RangeBounds {
    Aabb box;
    Aabb cbox;

    void grow(const Prim& p) {
        box.grow(Aabb{p.dlo(), p.dhi()});
        cbox.grow(p.centroid());
    }
    void grow(const RangeBounds& o) {
        box.grow(o.box);
        cbox.grow(o.cbox);
    }
};

struct Bin {
    RangeBounds bounds;
    std::uint32_t count = 0;
};

struct Bins {
    Bin bin[3][BINS];

    void merge(const Bins& o) {
        for (int a = 0; a < 3; ++a)
            for (int k = 0; k < BINS; ++k) {
                bin[a][k].bounds.grow(o.bin[a][k].bounds);
                bin[a][k].count += o.bin[a][k].count;
            }
    }
};

// The bin of a centroid coordinate; identical in binning and partitioning.
inline int bin_of(double c, double cmin, double scale) {
    const double x = (c - cmin) * scale;
    int k = static_cast<int>(x);
    return k > BINS - 1 ? BINS - 1 : k;
}

// Bounds are minima and maxima, exact in any order: the parallel passes give
// the same values as a sequential one.
RangeBounds bounds_of(const Prim* p, std::size_t n) {
    if (n < PARALLEL_BINNING) {
        RangeBounds r;
        for (std::size_t i = 0; i < n; ++i) r.grow(p[i]);
        return r;
    }
    std::vector<RangeBounds> parts(parallel::detail::chunk_count(n, BINNING_GRAIN));
    parallel::for_chunks(n, BINNING_GRAIN, [&](std::size_t b, std::size_t e) {
        RangeBounds& r = parts[b / BINNING_GRAIN];
        for (std::size_t i = b; i < e; ++i) r.grow(p[i]);
    });
    RangeBounds r;
    for (const auto& part : parts) r.grow(part);
    return r;
}

struct BinSetup {
    bool active[3];
    double cmin[3];
    double scale[3];
};

void bin_chunk(const Prim* p, std::size_t b, std::size_t e, const BinSetup& s, Bins& out) {
    for (std::size_t i = b; i < e; ++i) {
        const Prim& q = p[i];
        const Vec3 c = q.centroid();
        for (int a = 0; a < 3; ++a) {
            if (!s.active[a]) continue;
            Bin& bin = out.bin[a][bin_of(c[a], s.cmin[a], s.scale[a])];
            bin.bounds.box.grow(Aabb{q.dlo(), q.dhi()});
            bin.bounds.cbox.grow(c);
            ++bin.count;
        }
    }
}

void bin_range(const Prim* p, std::size_t n, const BinSetup& s, Bins& out) {
    if (n < PARALLEL_BINNING) {
        bin_chunk(p, 0, n, s, out);
        return;
    }
    std::vector<Bins> parts(parallel::detail::chunk_count(n, BINNING_GRAIN));
    parallel::for_chunks(n, BINNING_GRAIN, [&](std::size_t b, std::size_t e) {
        bin_chunk(p, b, e, s, parts[b / BINNING_GRAIN]);
    });
    for (const auto& part : parts) out.merge(part);
}

enum class SplitKind { Leaf, Sah, Median };

struct Split {
    SplitKind kind = SplitKind::Leaf;
    int axis = 0;
    int bin = 0;  // Sah: left holds bins below this one
    BinSetup setup{};
    RangeBounds left, right;
};

// The split of one node; a pure function of the range's contents and depth,
// so the tree does not depend on which thread builds which part.
Split choose_split(const Prim* p, std::size_t n, const RangeBounds& r, int depth, bool huge) {
    Split s;
    if (n <= 1) return s;
    BinSetup& setup = s.setup;
    bool any = false;
    int widest = 0;
    double widest_extent = -1;
    for (int a = 0; a < 3; ++a) {
        const double extent = r.cbox.hi[a] - r.cbox.lo[a];
        const double scale = BINS / extent;
        setup.active[a] = extent > 0 && std::isfinite(extent) && std::isfinite(scale);
        setup.cmin[a] = r.cbox.lo[a];
        setup.scale[a] = scale;
        any = any || setup.active[a];
        if (extent > widest_extent) {
            widest_extent = extent;
            widest = a;
        }
    }
    if (!any) {
        // Every centroid coincides: only splitting the list itself helps.
        if (n <= MAX_LEAF) return s;
        s.kind = SplitKind::Median;
        s.axis = 0;
        return s;
    }
    if (depth >= MEDIAN_DEPTH || huge) {
        s.kind = SplitKind::Median;
        s.axis = widest;
        return s;
    }
    Bins bins;
    bin_range(p, n, setup, bins);
    const double area = r.box.half_area();
    double best = INF;
    for (int a = 0; a < 3; ++a) {
        if (!setup.active[a]) continue;
        // Right-to-left sweep for the right sides, then left-to-right.
        double right_cost[BINS];
        RangeBounds acc;
        std::uint32_t cnt = 0;
        for (int k = BINS - 1; k >= 1; --k) {
            acc.grow(bins.bin[a][k].bounds);
            cnt += bins.bin[a][k].count;
            right_cost[k] = cnt == 0 ? -1 : acc.box.half_area() * cnt;
        }
        RangeBounds lacc;
        std::uint32_t lcnt = 0;
        for (int k = 1; k < BINS; ++k) {
            lacc.grow(bins.bin[a][k - 1].bounds);
            lcnt += bins.bin[a][k - 1].count;
            if (lcnt == 0 || right_cost[k] < 0) continue;
            const double cost = lacc.box.half_area() * lcnt + right_cost[k];
            if (cost < best) {
                best = cost;
                s.axis = a;
                s.bin = k;
            }
        }
    }
    if (!(best < INF)) {
        s.kind = SplitKind::Median;
        s.axis = widest;
        return s;
    }
    // Leaf cost n·area against one traversal step plus both children.
    if (n <= MAX_LEAF && area + best >= area * static_cast<double>(n)) return s;
    s.kind = SplitKind::Sah;
    for (int k = 0; k < BINS; ++k) (k < s.bin ? s.left : s.right).grow(bins.bin[s.axis][k].bounds);
    return s;
}

// Applies a split to the range; returns the length of the left part.
std::size_t apply_split(Prim* p, std::size_t n, Split& s) {
    if (s.kind == SplitKind::Sah) {
        const int a = s.axis;
        const double cmin = s.setup.cmin[a], scale = s.setup.scale[a];
        const int k = s.bin;
        Prim* mid = std::partition(p, p + n, [&](const Prim& q) { return bin_of(q.centroid(a), cmin, scale) < k; });
        return static_cast<std::size_t>(mid - p);
    }
    const int a = s.axis;
    const std::size_t half = n / 2;
    std::nth_element(p, p + half, p + n, [a](const Prim& x, const Prim& y) {
        const double cx = x.centroid(a), cy = y.centroid(a);
        return cx < cy || (cx == cy && x.tri < y.tri);
    });
    s.left = bounds_of(p, half);
    s.right = bounds_of(p + half, n - half);
    return half;
}

using Node = TriMesh::Node;

Node make_node(const RangeBounds& r) {
    Node node;
    for (int a = 0; a < 3; ++a) {
        node.lo[a] = float_below(r.box.lo[a]);
        node.hi[a] = float_above(r.box.hi[a]);
    }
    node.index = 0;
    node.count = 0;
    return node;
}

// Depth-first build of one range into `out` (node indices local to `out`,
// leaf offsets global).
void build_range(Prim* base, std::size_t b, std::size_t e, const RangeBounds& r, int depth, bool huge,
                 std::vector<Node>& out, std::size_t& max_depth) {
    const std::size_t id = out.size();
    out.push_back(make_node(r));
    Split s = choose_split(base + b, e - b, r, depth, huge);
    if (s.kind == SplitKind::Leaf) {
        out[id].index = static_cast<std::uint32_t>(b);
        out[id].count = static_cast<std::uint32_t>(e - b);
        max_depth = std::max(max_depth, static_cast<std::size_t>(depth) + 1);
        return;
    }
    const std::size_t m = b + apply_split(base + b, e - b, s);
    build_range(base, b, m, s.left, depth + 1, huge, out, max_depth);
    out[id].index = static_cast<std::uint32_t>(out.size());
    build_range(base, m, e, s.right, depth + 1, huge, out, max_depth);
}

// The upper part of the tree, split down to ranges of at most JOB_SIZE
// triangles (the halves of long ranges at once on the pool); those ranges
// are built afterwards as independent jobs.
struct TopNode {
    RangeBounds bounds;
    std::size_t b, e;
    int depth;
    int job = -1;  // index into the job list, or -1 for an inner node
    std::size_t left = 0, right = 0;
};

// A part of the upper tree built apart, in the order build_top lists it.
struct TopPart {
    std::vector<TopNode> tops;
    std::vector<std::size_t> jobs;
};

// Appends `part` to the upper tree as if it had been built in place; the
// index of its root there.
std::size_t append_part(const TopPart& part, std::vector<TopNode>& tops, std::vector<std::size_t>& jobs) {
    const std::size_t node_offset = tops.size();
    const std::size_t job_offset = jobs.size();
    for (TopNode t : part.tops) {
        if (t.job >= 0) {
            t.job += static_cast<int>(job_offset);
        } else {
            t.left += node_offset;
            t.right += node_offset;
        }
        tops.push_back(t);
    }
    for (const std::size_t j : part.jobs) jobs.push_back(j + node_offset);
    return node_offset;
}

std::size_t build_top(Prim* base, std::size_t b, std::size_t e, const RangeBounds& r, int depth, bool huge,
                      std::vector<TopNode>& tops, std::vector<std::size_t>& jobs) {
    const std::size_t id = tops.size();
    tops.push_back(TopNode{r, b, e, depth});
    if (e - b <= JOB_SIZE) {
        tops[id].job = static_cast<int>(jobs.size());
        jobs.push_back(id);
        return id;
    }
    Split s = choose_split(base + b, e - b, r, depth, huge);
    // A range longer than MAX_LEAF is never a leaf.
    const std::size_t m = b + apply_split(base + b, e - b, s);
    std::size_t left, right;
    if (e - b >= PARALLEL_TOP) {
        // The two halves hold disjoint triangles: split at once, then
        // listed left before right as the serial descent lists them.
        TopPart lp, rp;
        parallel::invoke([&] { build_top(base, b, m, s.left, depth + 1, huge, lp.tops, lp.jobs); },
                         [&] { build_top(base, m, e, s.right, depth + 1, huge, rp.tops, rp.jobs); });
        left = append_part(lp, tops, jobs);
        right = append_part(rp, tops, jobs);
    } else {
        left = build_top(base, b, m, s.left, depth + 1, huge, tops, jobs);
        right = build_top(base, m, e, s.right, depth + 1, huge, tops, jobs);
    }
    tops[id].left = left;
    tops[id].right = right;
    return id;
}

// Lays out the upper tree depth-first from `at`: writes its own nodes into
// `out` and each job's position into `job_at`; returns the position after
// the subtree. The jobs' nodes are copied in afterwards, on the pool.
std::size_t place_top(const std::vector<TopNode>& tops, const std::vector<std::vector<Node>>& job_nodes,
                      std::size_t id, std::size_t at, Buffer<Node>& out, std::vector<std::size_t>& job_at) {
    const TopNode& t = tops[id];
    if (t.job >= 0) {
        job_at[static_cast<std::size_t>(t.job)] = at;
        return at + job_nodes[static_cast<std::size_t>(t.job)].size();
    }
    out[at] = make_node(t.bounds);
    const std::size_t right = place_top(tops, job_nodes, t.left, at + 1, out, job_at);
    out[at].index = static_cast<std::uint32_t>(right);
    return place_top(tops, job_nodes, t.right, right, out, job_at);
}

// The flat depth-first node array of the upper tree with the jobs' subtrees
// in their places: the same nodes as one serial depth-first walk.
void assemble(const std::vector<TopNode>& tops, const std::vector<std::vector<Node>>& job_nodes, std::size_t total,
              Buffer<Node>& out) {
    out.resize(total);
    std::vector<std::size_t> job_at(job_nodes.size());
    place_top(tops, job_nodes, 0, 0, out, job_at);
    parallel::for_chunks(job_nodes.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j != e; ++j) {
            const auto base = static_cast<std::uint32_t>(job_at[j]);
            Node* dst = out.data() + job_at[j];
            for (Node n : job_nodes[j]) {
                if (n.count == 0) n.index += base;
                *dst++ = n;
            }
        }
    });
}

}  // namespace

TriMesh::TriMesh(const std::vector<Vec3>& vertices, const std::vector<Triangle>& triangles)
    : TriMesh(parallel::copied<Vec3>(vertices), parallel::copied<Triangle>(triangles)) {}

TriMesh::TriMesh(Buffer<Vec3> vertices, Buffer<Triangle> triangles)
    : vertices_(std::move(vertices)), triangles_(std::move(triangles)) {
    const std::size_t nv = vertices_.size();
    const std::size_t nt = triangles_.size();
    const auto out_of_range = [&](std::size_t i) {
        const Triangle& t = triangles_[i];
        return t[0] >= nv || t[1] >= nv || t[2] >= nv;
    };
    if (parallel::any_of(nt, out_of_range, 16384)) {
        for (std::size_t i = 0; i < nt; ++i)
            for (std::uint32_t k : triangles_[i])
                if (k >= nv) index_out_of_bounds(k, nv);
    }

    // Per-triangle boxes, in triangle order; triangles with a non-finite
    // coordinate are left out of the hierarchy.
    constexpr std::uint32_t LEFT_OUT = std::numeric_limits<std::uint32_t>::max();
    Buffer<Prim> prims = parallel::map_buffer(nt, [&](std::size_t i) {
        const Triangle& t = triangles_[i];
        const Vec3& a = vertices_[t[0]];
        const Vec3& b = vertices_[t[1]];
        const Vec3& c = vertices_[t[2]];
        Prim p;
        p.tri = LEFT_OUT;
        if (!finite3(a) || !finite3(b) || !finite3(c)) return p;
        for (int k = 0; k < 3; ++k) {
            p.lo[k] = float_below(std::min({a[k], b[k], c[k]}));
            p.hi[k] = float_above(std::max({a[k], b[k], c[k]}));
        }
        p.tri = static_cast<std::uint32_t>(i);
        return p;
    });
    std::erase_if(prims, [](const Prim& p) { return p.tri == LEFT_OUT; });
    if (prims.empty()) return;

    const RangeBounds root = bounds_of(prims.data(), prims.size());
    scale_ = std::max(max_abs3(root.box.lo), max_abs3(root.box.hi));
    const bool huge = !(scale_ < HUGE_COORD);

    std::vector<TopNode> tops;
    std::vector<std::size_t> jobs;
    build_top(prims.data(), 0, prims.size(), root, 0, huge, tops, jobs);

    std::vector<std::vector<Node>> job_nodes(jobs.size());
    std::vector<std::size_t> job_depth(jobs.size(), 0);
    parallel::for_chunks(jobs.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j) {
            const TopNode& t = tops[jobs[j]];
            job_nodes[j].reserve(2 * (t.e - t.b));
            build_range(prims.data(), t.b, t.e, t.bounds, t.depth, huge, job_nodes[j], job_depth[j]);
        }
    });
    std::size_t total = 0;
    for (const TopNode& t : tops) total += t.job >= 0 ? 0 : 1;
    for (const auto& v : job_nodes) total += v.size();
    assemble(tops, job_nodes, total, nodes_);
    depth_ = *std::max_element(job_depth.begin(), job_depth.end());

    order_ = parallel::map_buffer(prims.size(), [&](std::size_t i) { return prims[i].tri; }, 16384);
    Buffer<Prim>().swap(prims);
    // Each node's box is widened by its own share of the traversal margin,
    // so the queries add only their own.
    parallel::for_chunks(nodes_.size(), 1024, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k != e; ++k) {
            Node& n = nodes_[k];
            const float mag = std::max({std::fabs(n.lo[0]), std::fabs(n.lo[1]), std::fabs(n.lo[2]),
                                        std::fabs(n.hi[0]), std::fabs(n.hi[1]), std::fabs(n.hi[2])});
            const double m = NODE_MARGIN * static_cast<double>(mag);
            for (int a = 0; a < 3; ++a) {
                n.lo[a] = float_below(static_cast<double>(n.lo[a]) - m);
                n.hi[a] = float_above(static_cast<double>(n.hi[a]) + m);
            }
        }
    });
    corners_ = parallel::map_buffer(order_.size(), [&](std::size_t k) -> Corners {
        const Triangle& t = triangles_[order_[k]];
        return {vertices_[t[0]], vertices_[t[1]], vertices_[t[2]]};
    });
    flat_ = parallel::map_buffer(order_.size(), [&](std::size_t k) -> std::uint8_t {
        const Corners& c = corners_[k];
        return exactly_collinear(c[0], c[1], c[2]) ? 1 : 0;
    });
}

}  // namespace quorin
