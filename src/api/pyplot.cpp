// Python wrappers of the plot requests: run the request, move its lists into the result shape
// that the binding converts to Python lists (plot_disp's triangles built here, sharing one int
// per point index), and raise a size beyond 64 bits as OverflowError and a result beyond the
// available memory as MemoryError with its need. Every float goes through the gate of result
// floats (api/gate.hpp), but for the NaN ends of polylines.
#include "api/pyplot.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "api/plot.hpp"
#include "api/pyconv.hpp"
#include "api/pyref.hpp"
#include "lacc/check.hpp"

namespace kv::py {

namespace {

// What the Python result holds, counted by the requests' memory check (CPython's allocator hands
// out blocks in multiples of 16 bytes): per entry a float object (24 bytes, a 32-byte block) and
// its list slot (8); per plot_disp point its int object (28, a 32-byte block) and its slot in
// the table of ints (8); per triangle its list of three (the 56-byte object in a 64-byte block,
// its 24-byte item array in a 32-byte block) and its slot (8). Measured peaks agree within 2 %.
constexpr ResultCost kPythonCost{40, 40, 104};

// Runs a request; its size overflow, or a value beyond the largest double, becomes the
// interpreter's OverflowError, a result too large for the memory available a MemoryError that
// says what it needs.
template <class F>
auto sized(F&& f) {
    try {
        return f();
    } catch (const std::overflow_error& e) {
        raise(PyExc_OverflowError, e.what());
    } catch (const ResultTooLarge& e) {
        raise(PyExc_MemoryError, e.what());
    }
}

// Pauses the interpreter's cyclic garbage collector for its lifetime: a million new triangle
// lists would otherwise set off collections that cost more than building them, and lists of
// ints cannot form cycles.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

// [xs, ys, zs] of polylines of `per` entries each, the last of every polyline the NaN that ends
// it: those ends pass as given and every other entry through the gate of result floats.
Ref polylines(const PlotLines& l, std::size_t per) {
    Ref out = check(PyList_New(3));
    Py_ssize_t k = 0;
    for (const std::vector<double>* list : {&l.xs, &l.ys, &l.zs}) {
        Ref py = check(PyList_New(static_cast<Py_ssize_t>(list->size())));
        for (std::size_t i = 0; i < list->size(); ++i) {
            const double v = (*list)[i];
            Ref item = i % per == per - 1 ? to_py(AsGiven{v}) : to_py(v);
            PyList_SET_ITEM(py.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        PyList_SET_ITEM(out.get(), k++, py.release());
    }
    return out;
}

}  // namespace

Ref plot_sys(const Nexus& nx) { return polylines(kv::plot_sys(nx), 3); }

Ref plot_curves(const Nexus& nx, std::uint64_t seg) {
    const PlotLines l = sized([&] { return kv::plot_curves(nx, seg, kPythonCost); });
    // seg + 2 entries per edge, 3 for seg 0 (plot.hpp).
    return polylines(l, static_cast<std::size_t>(std::max<std::uint64_t>(seg, 1) + 2));
}

Ref plot_disp(const Nexus& nx, std::uint64_t seg) {
    PlotSurface s = sized([&] { return kv::plot_disp(nx, seg, kPythonCost); });
    const std::size_t n_points = s.xs.size();
    const GcPause pause;
    Ref points = to_py(PlotLists3{std::move(s.xs), std::move(s.ys), std::move(s.zs)});
    // A point index recurs in about six triangles: make its int once.
    std::vector<Ref> ids(n_points);
    auto id = [&](std::uint64_t i) {
        Ref& r = ids[checked(ids.size(), i)];
        if (!r) r = check(PyLong_FromUnsignedLongLong(i));
        return Ref::borrow(r.get()).release();
    };
    Ref tris = check(PyList_New(static_cast<Py_ssize_t>(s.tris.size())));
    for (std::size_t t = 0; t < s.tris.size(); ++t) {
        Ref tri = check(PyList_New(3));
        for (Py_ssize_t k = 0; k < 3; ++k) PyList_SET_ITEM(tri.get(), k, id(s.tris[t][std::size_t(k)]));
        PyList_SET_ITEM(tris.get(), static_cast<Py_ssize_t>(t), tri.release());
    }
    return to_py(std::tuple<Ref, Ref>{std::move(points), std::move(tris)});
}

PlotLists6 plot_flux(const Nexus& nx, std::uint64_t res) {
    PlotArrows a = sized([&] { return kv::plot_flux(nx, res, kPythonCost); });
    return {std::move(a.xs), std::move(a.ys), std::move(a.zs), std::move(a.us), std::move(a.vs), std::move(a.ws)};
}

}  // namespace kv::py
