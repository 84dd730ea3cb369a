// Plot requests of Nexus: sizes, sample parameters, the parallel loops and their accumulators
// (layouts in plot.hpp). The tasks run on the pool's workers and never touch Python objects.
#include "api/plot.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "api/gate.hpp"
#include "elems/plot.hpp"
#include "lacc/pool.hpp"
#include "lacc/range.hpp"

namespace kv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();  // 0x7ff8000000000000

// The sizes of one request, counts of points (or triangles) whose byte sizes must fit 64 bits.
// An overflow throws std::overflow_error "<call>: the number of <what> overflows".
class Sizes {
public:
    explicit Sizes(std::string call) : call_(std::move(call)) {}
    const std::string& call() const { return call_; }

    std::uint64_t mul(std::uint64_t a, std::uint64_t b, const char* what = "points") const {
        std::uint64_t r = 0;
        if (__builtin_mul_overflow(a, b, &r)) overflow(what);
        return r;
    }
    std::uint64_t add(std::uint64_t a, std::uint64_t b, const char* what = "points") const {
        std::uint64_t r = 0;
        if (__builtin_add_overflow(a, b, &r)) overflow(what);
        return r;
    }
    // A count of elements of `bytes` bytes each, checked to fit 64 bits as a byte size.
    std::uint64_t elems(std::uint64_t count, std::uint64_t bytes, const char* what = "points") const {
        mul(count, bytes, what);
        return count;
    }

private:
    [[noreturn]] void overflow(const char* what) const {
        throw std::overflow_error(call_ + ": the number of " + what + " overflows");
    }
    std::string call_;
};

// Upper bounds of the sample lists of n: len(edge_t) = n − 1 (0 for n < 2) and n(n − 1)/2 for
// the interior pairs, each with its byte size checked.
struct ParamSizes {
    std::uint64_t edge;
    std::uint64_t cell;
};

ParamSizes param_sizes(std::uint64_t n, bool with_cells, const Sizes& sz) {
    const std::uint64_t edge = sz.elems(n >= 2 ? n - 1 : 0, sizeof(double));
    std::uint64_t cell = 0;
    if (with_cells && n >= 2) cell = sz.elems(n % 2 == 0 ? sz.mul(n / 2, n - 1) : sz.mul(n, (n - 1) / 2), sizeof(double));
    return {edge, cell};
}

// The interior point count of n as sample_params gives it, (n − 1)(n − 2)/2 for n >= 3 (an
// upper bound beyond 10^9, where the threshold test drops more pairs); fits 64 bits wherever
// param_sizes(n, true) does.
std::uint64_t interior_points(std::uint64_t n) {
    if (n < 3) return 0;
    return (n - 1) % 2 == 0 ? (n - 1) / 2 * (n - 2) : (n - 1) * ((n - 2) / 2);
}

// ---------------------------------------------------------------------------------------------
// Memory check: the whole need of a request, in saturating arithmetic (a need beyond 64 bits
// exceeds any memory), against the memory available.

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

// Peak bytes per sample point of one task, measured on the peak resident memory of a single
// task over large shapes (the figures did not move by 1 % between shapes): a plot_curves edge
// (its parameter and sample rows), a plot_flux cell (sample bases and the six result rows), a
// plot_disp cell (sample rows, coordinate rows, points, the sweep's lists, both triangle lists).
constexpr std::uint64_t kCurveTaskBytes = 48;
constexpr std::uint64_t kFluxTaskBytes = 88;
constexpr std::uint64_t kDispTaskBytes = 224;

// The peak of a request is that of one of its two phases, never their sum: the loop, while the
// C++ result lists fill and the tasks in flight hold their working lists (freed when they end),
// and then the caller's conversion of the full lists (ResultCost). Each phase is a sum of
// counts times bytes, saturating.
struct Need {
    std::uint64_t floats = 0;     // float entries of the result lists
    std::uint64_t triangles = 0;  // plot_disp: at most so many
    std::uint64_t loop = 0;
    std::uint64_t result = 0;
    std::uint64_t held = 0;  // of `result`, the C++ lists already held when the conversion starts

    static void add(std::uint64_t& phase, std::uint64_t count, std::uint64_t each) {
        phase = sat_add(phase, sat_mul(count, each));
    }
    std::uint64_t bytes() const { return std::max(loop, result); }
};

// Tasks that can hold working lists at once in a loop over `items` items.
std::uint64_t tasks_in_flight(std::uint64_t items) { return std::min(items, num_workers()); }

std::optional<std::uint64_t> machine_memory() { return available_memory(); }

// The memory check of one request, which throws ResultTooLarge. Before anything grows with the
// argument: the need against what a request may use of the memory available (usable_room).
// After the loop: what the conversion adds to the lists already held, against the memory then
// available less half that headroom. Freed memory that the C library keeps in the heaps of the
// threads that ran the tasks is usage by then, so a request that no longer fits is refused
// there rather than killed; the half kept back covers what the conversion charges besides. The
// loop holds at most its own need, so where both phases together fit from the start, nothing
// is read again.
class MemoryCheck {
public:
    MemoryCheck(std::string call, MemoryProbe probe) : call_(std::move(call)), probe_(probe ? probe : machine_memory) {}

    void before(const Need& need) {
        const std::optional<std::uint64_t> available = probe_();
        if (!available) return;
        reserve_ = (*available - usable_room(*available)) / 2;
        budget_ = *available - reserve_;
        const std::uint64_t bytes = need.bytes();
        if (bytes <= usable_room(*available)) return;
        throw ResultTooLarge(call_ + " needs " + (bytes == kSaturated ? "more than " : "") + std::to_string(bytes) +
                             " bytes for " + counts(need) + ", more than the " +
                             std::to_string(usable_room(*available)) + " bytes a request may use (" +
                             std::to_string(usable_percent) + " % of the " + std::to_string(*available) +
                             " bytes of memory available)");
    }

    void after_loop(const Need& need) const {
        const std::uint64_t more = need.result > need.held ? need.result - need.held : 0;
        if (sat_add(need.loop, more) <= budget_) return;
#ifdef __GLIBC__
        // The tasks' working lists are freed by now, but the heaps of the threads that ran them
        // keep their pages; hand back what the C library can, so that the request's peak is the
        // larger of its two phases and not their sum.
        malloc_trim(0);
#endif
        const std::optional<std::uint64_t> available = probe_();
        if (!available) return;
        const std::uint64_t left = *available > reserve_ ? *available - reserve_ : 0;
        if (more <= left) return;
        throw ResultTooLarge(call_ + " needs " + std::to_string(more) + " bytes more to convert its " + counts(need) +
                             ", more than the " + std::to_string(left) + " bytes left to it (the " +
                             std::to_string(*available) + " bytes of memory available now less a reserve of " +
                             std::to_string(reserve_) + ")");
    }

private:
    static std::string counts(const Need& need) {
        std::string s = std::to_string(need.floats) + " float entries";
        if (need.triangles != 0) s += " and up to " + std::to_string(need.triangles) + " triangles";
        return s;
    }

    std::string call_;
    MemoryProbe probe_;
    std::uint64_t reserve_ = 0;  // half the headroom of the first check
    std::uint64_t budget_ = kSaturated;  // what both phases may use together without a second look
};

// Edge-map entries in the map's iteration order.
using EdgeEntry = const std::pair<const EdgeKey, Edge>;

const Ver& vertex_of(const Nexus& model, std::int32_t id) {
    return model.vertices[checked(model.vertices.size(), static_cast<std::uint32_t>(id))];
}

}  // namespace

SampleParams sample_params(std::uint64_t n, bool with_cells) {
    const ParamSizes sizes = param_sizes(n, with_cells, Sizes("sample_params(" + std::to_string(n) + ")"));
    SampleParams out;
    // Every list is reserved before any is filled, so a size that cannot be had fails at once.
    if (with_cells) {
        out.cell_s.reserve(sizes.cell);
        out.cell_t.reserve(sizes.cell);
    }
    out.edge_t.reserve(sizes.edge);
    for (std::uint64_t i = 1; i <= sizes.edge; ++i) out.edge_t.push_back(static_cast<double>(i) / static_cast<double>(n));
    if (!with_cells) return out;
    for (const double a : out.edge_t) {
        for (const double b : out.edge_t) {
            // edge_t ascends, so a + b does too: the first miss ends the row.
            if (!(a + b < 0.9999999999)) break;
            out.cell_s.push_back(a);
            out.cell_t.push_back(b / (1.0 - a));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

bool plot_sys_reads_finite(const Nexus& model) {
    for (const auto& [key, edge] : model.edges)
        if (!all_finite(edge.coords)) return false;
    return true;
}

bool plot_curves_reads_finite(const Nexus& model) {
    for (const auto& [key, edge] : model.edges)
        if (!inputs_finite(edge) || !inputs_finite(vertex_of(model, key.first)) ||
            !inputs_finite(vertex_of(model, key.second)))
            return false;
    return true;
}

bool plot_disp_reads_finite(const Nexus& model) {
    for (const Elem& cell : model.cells) {
        if (!inputs_finite(cell)) return false;
        for (const std::uint32_t v : cell.verts)
            if (!inputs_finite(model.vertices[checked(model.vertices.size(), v)])) return false;
        for (const EdgeKey& key : cell.edge_keys())
            if (const auto it = model.edges.find(key); it != model.edges.end() && !inputs_finite(it->second)) return false;
    }
    return true;
}

bool plot_flux_reads_finite(const Nexus& model) {
    for (const Elem& cell : model.cells)
        if (!inputs_finite(cell)) return false;
    return true;
}

PlotLines plot_sys(const Nexus& model) {
    PlotLines out;
    for (const auto& [key, edge] : model.edges) {
        out.xs.push_back(edge.coords[0]);
        out.ys.push_back(edge.coords[1]);
        out.xs.push_back(edge.coords[2]);
        out.ys.push_back(edge.coords[3]);
        out.xs.push_back(kNaN);
        out.ys.push_back(kNaN);
    }
    out.zs.reserve(out.xs.size());
    for (const double x : out.xs) out.zs.push_back(std::isnan(x) ? kNaN : 0.0);
    return out;
}

PlotLines plot_curves(const Nexus& model, std::uint64_t seg, const ResultCost& cost, MemoryProbe probe) {
    const std::uint64_t n_edges = model.edges.size();
    const Sizes sz("plot_curves(" + std::to_string(seg) + ")");
    const ParamSizes sizes = param_sizes(seg, false, sz);
    const std::uint64_t reserve = sz.elems(sz.mul(sz.add(seg, 2), n_edges), sizeof(double));
    Need need;
    need.floats = sat_mul(3, std::max(reserve, sat_mul(3, n_edges)));  // seg = 0: 3 per edge
    Need::add(need.loop, need.floats, sizeof(double));
    Need::add(need.loop, sizes.edge, sizeof(double));
    Need::add(need.loop, sat_mul(tasks_in_flight(n_edges), sizes.edge), kCurveTaskBytes);
    Need::add(need.result, need.floats, sizeof(double) + cost.per_float);
    Need::add(need.held, need.floats, sizeof(double));
    MemoryCheck check(sz.call(), probe);
    check.before(need);

    PlotLines lines;
    lines.xs.reserve(reserve);
    lines.ys.reserve(reserve);
    lines.zs.reserve(reserve);
    auto block = std::make_shared<PlotBlock<PlotLines>>(std::move(lines));
    {
        const SampleParams params = sample_params(seg, false);
        std::vector<EdgeEntry*> entries;
        entries.reserve(n_edges);
        for (EdgeEntry& e : model.edges) entries.push_back(&e);

        const std::span<const double> edge_t = params.edge_t;
        par_for(entries.size(), [&](std::size_t i) {
            const EdgeKey& key = entries[i]->first;
            const Edge& edge = entries[i]->second;
            const Ver& a = vertex_of(model, key.first);
            const double va = vertex_value(a);
            const ScalarRows rows = edge_sample(edge, edge_t);
            const Ver& b = vertex_of(model, key.second);
            const double vb = vertex_value(b);
            std::shared_ptr<PlotBlock<PlotLines>> ref = block;
            ref->with_lock([&](PlotLines& out) {
                out.xs.push_back(a.x);
                out.ys.push_back(a.y);
                out.zs.push_back(va);
                append_row(out.xs, rows.x);
                append_row(out.ys, rows.y);
                append_row(out.zs, rows.v);
                out.xs.push_back(b.x);
                out.xs.push_back(kNaN);
                out.ys.push_back(b.y);
                out.ys.push_back(kNaN);
                out.zs.push_back(vb);
                out.zs.push_back(kNaN);
            });
        });
    }
    check.after_loop(need);
    return PlotBlock<PlotLines>::take(std::move(block));
}

void plot_disp_cell(const DispCellContext& ctx, const Elem& cell, DispCellScratch& sc) {
    const Nexus& model = ctx.model;
    std::vector<double>& xs = sc.xs;
    std::vector<double>& ys = sc.ys;
    std::vector<double>& zs = sc.zs;
    xs.clear();
    ys.clear();
    zs.clear();
    xs.reserve(ctx.point_count);
    ys.reserve(ctx.point_count);
    zs.reserve(ctx.point_count);

    // Vertices: all three ids are checked before any point is stored.
    const Ver* verts[3];
    for (int k = 0; k < 3; ++k) verts[k] = &model.vertices[checked(model.vertices.size(), cell.verts[k])];
    for (const Ver* v : verts) {
        xs.push_back(v->x);
        ys.push_back(v->y);
        zs.push_back(vertex_value(*v));
    }

    // Edges (v0, v1), (v0, v2), (v1, v2): all looked up before any is sampled, never reversed.
    const std::array<EdgeKey, 3> keys = cell.edge_keys();
    const Edge* edges[3];
    for (int k = 0; k < 3; ++k) {
        const auto it = model.edges.find(keys[k]);
        if (it == model.edges.end()) fatal("no entry found for key");
        edges[k] = &it->second;
    }
    for (const Edge* e : edges) {
        const ScalarRows rows = edge_sample(*e, ctx.edge_t);
        append_row(xs, rows.x);
        append_row(ys, rows.y);
        append_row(zs, rows.v);
    }
    {
        const ScalarRows rows = elem_plot_disp(cell, ctx.cell_s, ctx.cell_t);
        append_row(xs, rows.x);
        append_row(ys, rows.y);
        append_row(zs, rows.v);
    }

    // The sweep squares distances and its in-circle test multiplies four of them: for the cell's
    // own coordinates beyond about 2^255, or where they come near the subnormal range, those
    // products leave the double range and the triangulation breaks. It runs on the points scaled
    // by the power of two that takes the largest coordinate into [1, 2): exact, so wherever the
    // cell's own products are normal numbers every key and sign is the same. The area filter
    // reads the cell's own coordinates.
    const std::size_t n = std::min(xs.size(), ys.size());
    const double big = std::fmax(largest_magnitude(xs), largest_magnitude(ys));
    const int e = big > 0.0 && std::isfinite(big) ? -std::ilogb(big) : 0;
    sc.pts.clear();
    sc.pts.reserve(n);
    for (std::size_t k = 0; k < n; ++k) sc.pts.push_back(Point2{times_pow2(xs[k], e), times_pow2(ys[k], e)});
    sc.tri.build(sc.pts, sc.work);
    for (std::size_t k = 0; k < n; ++k) sc.pts[k] = Point2{xs[k], ys[k]};
    finish_triangles(sc.tri.triangles, sc.pts, sc.kept);

    std::shared_ptr<PlotBlock<PlotSurface>> ref = ctx.surface;
    // The offset is read and the patch appended within one hold, so the ids stay right.
    ref->with_lock([&](PlotSurface& out) {
        const std::uint64_t off = out.xs.size();
        out.xs.insert(out.xs.end(), xs.begin(), xs.end());
        out.ys.insert(out.ys.end(), ys.begin(), ys.end());
        out.zs.insert(out.zs.end(), zs.begin(), zs.end());
        for (const auto& t : sc.kept) out.tris.push_back({t[0] + off, t[1] + off, t[2] + off});
    });
}

PlotSurface plot_disp(const Nexus& model, std::uint64_t seg, const ResultCost& cost, MemoryProbe probe) {
    const std::uint64_t n_cells = model.cells.size();
    const Sizes sz("plot_disp(" + std::to_string(seg) + ")");
    const ParamSizes bound = param_sizes(seg, true, sz);
    {
        // The reservations below, at the largest point count the parameters can give.
        const std::uint64_t points = sz.add(sz.add(bound.cell, sz.mul(3, bound.edge)), 3);
        sz.elems(sz.mul(points, n_cells), sizeof(double));
        sz.elems(sz.mul(sz.mul(2, points, "triangles") - 5, n_cells, "triangles"), sizeof(std::array<std::uint64_t, 3>),
                 "triangles");
    }
    // Within the bounds just checked.
    const std::uint64_t inner = interior_points(seg);
    const std::uint64_t cell_points = inner + 3 * bound.edge + 3;
    const std::uint64_t points = cell_points * n_cells;
    const std::uint64_t triangles = (2 * cell_points - 5) * n_cells;
    // Triangles a patch has: every triangulation of its points, whose 3·s boundary points
    // (s = max(seg, 1)) all lie on its hull, has 2·cell_points − 2 − 3·s = s² of them; the area
    // filter only drops some. The list is reserved for the bound of any point set.
    const std::uint64_t s = std::max<std::uint64_t>(seg, 1);
    const std::uint64_t drawn = sat_mul(sat_mul(s, s), n_cells);
    constexpr std::uint64_t tri_bytes = sizeof(std::array<std::uint64_t, 3>);
    Need need;
    need.floats = sat_mul(3, points);
    need.triangles = triangles;
    Need::add(need.loop, need.floats, sizeof(double));
    Need::add(need.loop, drawn, tri_bytes);
    Need::add(need.loop, sat_add(bound.edge, sat_mul(2, inner)), sizeof(double));
    Need::add(need.loop, sat_mul(tasks_in_flight(n_cells), cell_points), kDispTaskBytes);
    // The caller converts the point lists, which are then freed, and builds its triangles while
    // the triangle list lives (ResultCost).
    std::uint64_t points_phase = 0, triangles_phase = 0;
    Need::add(points_phase, need.floats, sizeof(double) + cost.per_float);
    Need::add(points_phase, drawn, tri_bytes);
    Need::add(triangles_phase, need.floats, cost.per_float);
    Need::add(triangles_phase, points, cost.per_point);
    Need::add(triangles_phase, drawn, tri_bytes + cost.per_triangle);
    need.result = std::max(points_phase, triangles_phase);
    Need::add(need.held, need.floats, sizeof(double));
    Need::add(need.held, drawn, tri_bytes);
    MemoryCheck check(sz.call(), probe);
    check.before(need);

    PlotSurface surface;
    surface.xs.reserve(points);
    surface.ys.reserve(points);
    surface.zs.reserve(points);
    surface.tris.reserve(triangles);
    auto block = std::make_shared<PlotBlock<PlotSurface>>(std::move(surface));
    {
        const SampleParams params = sample_params(seg, true);
        const std::uint64_t point_count = params.cell_s.size() + 3 * params.edge_t.size() + 3;
        DispCellContext ctx{point_count, model, params.edge_t, params.cell_s, params.cell_t, block};

        // Each piece of the loop keeps one set of working lists for its cells.
        split_sum(model.cells.size(), 1, [&](std::size_t lo, std::size_t hi) {
            DispCellScratch scratch;
            for (std::size_t i = lo; i < hi; ++i) plot_disp_cell(ctx, model.cells[i], scratch);
            return 0.0;
        });
    }
    check.after_loop(need);
    return PlotBlock<PlotSurface>::take(std::move(block));
}

PlotArrows plot_flux(const Nexus& model, std::uint64_t res, const ResultCost& cost, MemoryProbe probe) {
    const std::uint64_t n_cells = model.cells.size();
    const Sizes sz("plot_flux(" + std::to_string(res) + ")");
    const ParamSizes bound = param_sizes(res, true, sz);
    const std::uint64_t reserve = sz.elems(sz.mul(bound.cell, n_cells), sizeof(double));
    const std::uint64_t inner = interior_points(res);
    Need need;
    need.floats = sat_mul(6, sat_mul(inner, n_cells));
    Need::add(need.loop, need.floats, sizeof(double));
    Need::add(need.loop, sat_add(bound.edge, sat_mul(2, inner)), sizeof(double));
    Need::add(need.loop, sat_mul(tasks_in_flight(n_cells), inner), kFluxTaskBytes);
    Need::add(need.result, need.floats, sizeof(double) + cost.per_float);
    Need::add(need.held, need.floats, sizeof(double));
    MemoryCheck check(sz.call(), probe);
    check.before(need);

    PlotArrows arrows;
    for (auto* list : {&arrows.xs, &arrows.ys, &arrows.zs, &arrows.us, &arrows.vs, &arrows.ws}) list->reserve(reserve);
    auto block = std::make_shared<PlotBlock<PlotArrows>>(std::move(arrows));
    // The lowest cell whose flux leaves the double range and its reason, written under the
    // block's lock.
    std::size_t beyond_cell = std::numeric_limits<std::size_t>::max();
    std::string beyond;
    {
        const SampleParams params = sample_params(res, true);
        const std::span<const double> s = params.cell_s;
        const std::span<const double> t = params.cell_t;
        par_for(model.cells.size(), [&](std::size_t i) {
            VectorRows rows = elem_plot_flux(model.cells[i], s, t);
            std::shared_ptr<PlotBlock<PlotArrows>> ref = block;
            ref->with_lock([&](PlotArrows& out) {
                append_row(out.xs, rows.x);
                append_row(out.ys, rows.y);
                append_row(out.zs, rows.z);
                append_row(out.us, rows.u);
                append_row(out.vs, rows.v);
                append_row(out.ws, rows.w);
                if (!rows.beyond.empty() && i < beyond_cell) {
                    beyond_cell = i;
                    beyond = std::move(rows.beyond);
                }
            });
        });
    }
    check.after_loop(need);
    if (!beyond.empty()) note_beyond_range(sz.call() + ": cell " + std::to_string(beyond_cell) + ": " + beyond);
    return PlotBlock<PlotArrows>::take(std::move(block));
}

}  // namespace kv
