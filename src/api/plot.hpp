// The plot requests of Nexus: the mesh lines (plot_sys), the edge curves (plot_curves), the cells'
// triangulated scalar surfaces (plot_disp) and vector samples (plot_flux), with their sample
// parameters and per-request accumulators. Called by the binding layer (api/pyplot.cpp), which
// turns the returned lists into Python lists.
//
// Sample parameters of n: edge_t = i/n for i = 1 … n − 1; interior pairs, for a and b of edge_t
// (a outer, b inner) with a + b < 0.9999999999, (s, t) = (a, b/(1 − a)) in collapsed coordinates,
// the lattice point (1 − a − b)·P0 + b·P1 + a·P2: (n − 1)(n − 2)/2 points for n >= 3.
//
// Layouts (NaN = the quiet NaN 0x7ff8000000000000, ending a polyline):
//   plot_sys:    per edge-map entry  x0, x1, NaN | y0, y1, NaN | 0, 0, NaN (NaN where x is NaN)
//   plot_curves: per edge-map entry  vertex key[0], the seg − 1 samples, vertex key[1], NaN
//   plot_disp:   per cell a block of point_count = 3 + 3·(seg − 1) + interior points (vertices,
//                the samples of edges (v0, v1), (v0, v2), (v1, v2), the interior points) and its
//                filtered, ordered triangles with ids global over the request
//   plot_flux:   per cell the interior points: x, y, 0, φ1, φ2, 0
// Items follow the map's order (plot_sys) or the order in which tasks take the accumulator's
// lock, so the order of edges and cells varies between calls; each item's entries lie together.
//
// Sizes that follow from seg or res are checked before anything that grows with them is
// allocated: a count or byte size beyond 64 bits throws std::overflow_error naming the request
// and what overflows ("plot_disp(1099511627776): the number of points overflows"; OverflowError
// in Python); a result whose whole need (its C++ lists, the sample parameters, the working lists
// of the tasks in flight, or what the caller builds from it, see ResultCost, whichever phase is
// larger) exceeds what a request may use of the memory available (usable_room of
// available_memory, api/memroom.hpp) throws ResultTooLarge (MemoryError), and so does, after the
// loop, a conversion that no longer fits in the memory then available less the same headroom;
// a size that passes these but cannot be allocated throws std::bad_alloc or std::length_error.
// A value of plot_flux beyond the largest double (elem_plot_flux) is ±inf in its list, and the
// request notes with the gate of results (api/gate.hpp) the reason, naming the request and the
// lowest such cell ("plot_flux(4): cell 2: its flux, about 5.01e+319, lies beyond the largest
// double (1.8e+308)"), which the gate raises as OverflowError. plot_disp and plot_curves hand
// back sums of finite values weighted by Bernstein values, which are not negative and add up to
// 1, and coordinates weighted alike: theirs lie within the largest value summed (elems/plot.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/memroom.hpp"
#include "api/nexus.hpp"
#include "lacc/check.hpp"
#include "lacc/delaunay.hpp"

namespace kv {

struct SampleParams {
    std::vector<double> edge_t;
    std::vector<double> cell_s;  // empty unless built `with_cells`
    std::vector<double> cell_t;
};

// The parameters of n (see the top of this file); the interior pairs only `with_cells`.
SampleParams sample_params(std::uint64_t n, bool with_cells);

// What the caller builds from a full result, in bytes: per float entry of the lists and, for
// plot_disp, per point (an index object) and per triangle. The requests count it in their memory
// check for the conversion that follows the loop, during which the C++ lists still live (for
// plot_disp the point lists until they are converted, the triangle list to the end); the Python
// binding's figures are in api/pyplot.cpp.
struct ResultCost {
    std::uint64_t per_float = 0;
    std::uint64_t per_point = 0;
    std::uint64_t per_triangle = 0;
};

// A request whose result cannot fit in the memory the process may use; what() says what it
// needs.
class ResultTooLarge : public std::bad_alloc {
public:
    explicit ResultTooLarge(std::string msg) : msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

struct PlotLines {
    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<double> zs;
};

struct PlotSurface {
    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<double> zs;
    std::vector<std::array<std::uint64_t, 3>> tris;
};

struct PlotArrows {
    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<double> zs;
    std::vector<double> us;
    std::vector<double> vs;
    std::vector<double> ws;
};

// The accumulator of one request: its record behind one exclusive lock with a poison flag, held
// by the request and, while they append, by its tasks (std::shared_ptr counts the holders).
template <class T>
class PlotBlock {
public:
    explicit PlotBlock(T record) : record_(std::move(record)) {}

    // Runs f(record) under the lock. A set poison flag is a knock-on failure of the task that
    // set it; an exception from f sets the flag (the record may hold part of an item) and
    // passes on. Callers do their fallible work before taking the lock, so that f can only
    // fail by running out of memory and each task's error is its own.
    template <class F>
    void with_lock(F&& f) {
        std::lock_guard<std::mutex> hold(mu_);
        if (poisoned_) throw KnockOnFatal("poisoned lock: another task failed while holding it");
        try {
            f(record_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    // The record, taken out by the sole holder of an unpoisoned block.
    static T take(std::shared_ptr<PlotBlock> block) {
        if (block.use_count() != 1) fatal("lock still has multiple owners!");
        if (block->poisoned_) fatal("cannot be unlocked");
        return std::move(block->record_);
    }

private:
    std::mutex mu_;
    bool poisoned_ = false;
    T record_;
};

// What plot_disp hands to each cell's task.
struct DispCellContext {
    std::uint64_t point_count;  // points of one cell: 3 + 3·len(edge_t) + len(cell_s)
    const Nexus& model;
    std::span<const double> edge_t;
    std::span<const double> cell_s;
    std::span<const double> cell_t;
    std::shared_ptr<PlotBlock<PlotSurface>> surface;
};

// Working lists of the cell tasks of one worker, reused from cell to cell.
struct DispCellScratch {
    std::vector<double> xs, ys, zs;
    std::vector<Point2> pts;
    Triangulation tri;
    SweepWork work;
    std::vector<std::array<std::uint64_t, 3>> kept;
};

// Samples and triangulates one cell outside the lock, then appends its points and triangles
// (ids raised by the current point count) within one hold of the lock. Fails, before appending
// anything, on a vertex id out of range or without a value, an edge pair missing from the edge
// map ("no entry found for key"), a short sample row and the failures of the samplers and the
// triangulation.
void plot_disp_cell(const DispCellContext& ctx, const Elem& cell, DispCellScratch& scratch);

// Reads the memory available to a request; nullptr reads the machine's (available_memory).
using MemoryProbe = std::optional<std::uint64_t> (*)();

// Whether every input a request reads is finite, for the gate of results (api/gate.hpp), which
// asks only when a value handed back is not: plot_sys reads every edge's coordinates, plot_curves
// every edge and its two end vertices, plot_disp every cell, its vertices and its edges,
// plot_flux every cell (inputs_finite of each record).
bool plot_sys_reads_finite(const Nexus& model);
bool plot_curves_reads_finite(const Nexus& model);
bool plot_disp_reads_finite(const Nexus& model);
bool plot_flux_reads_finite(const Nexus& model);

PlotLines plot_sys(const Nexus& model);
PlotLines plot_curves(const Nexus& model, std::uint64_t seg, const ResultCost& cost = {}, MemoryProbe probe = nullptr);
PlotSurface plot_disp(const Nexus& model, std::uint64_t seg, const ResultCost& cost = {}, MemoryProbe probe = nullptr);
PlotArrows plot_flux(const Nexus& model, std::uint64_t res, const ResultCost& cost = {}, MemoryProbe probe = nullptr);

}  // namespace kv
