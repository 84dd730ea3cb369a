// Python wrappers of the plot requests: run the request, build its Python lists (plot_disp's
// triangles sharing one int per point index), and raise a size beyond 64 bits as OverflowError
// and a result beyond the available memory as MemoryError with its need. Every float goes
// through the gate of result floats (api/gate.hpp) in plot_list, but for the NaN ends of
// polylines, and each request names to the gate what it reads (plot.hpp).
#include "api/pyplot.hpp"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "api/gate.hpp"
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

// Runs a request; its size overflow becomes the interpreter's OverflowError, a result too large
// for the memory available a MemoryError that says what it needs.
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

// One list of plot entries as a Python list: each entry through the gate of result floats, but
// where `per` is not 0, the last of every `per` entries, the NaN that ends a polyline, as given.
// Every plot list is made here.
Ref plot_list(const std::vector<double>& list, std::size_t per) {
    Ref py = check(PyList_New(static_cast<Py_ssize_t>(list.size())));
    for (std::size_t i = 0; i < list.size(); ++i) {
        const double v = list[i];
        Ref item = per != 0 && i % per == per - 1 ? to_py(AsGiven{v}) : to_py(v);
        PyList_SET_ITEM(py.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return py;
}

// A Python list of the plot lists `lists` (per as for plot_list).
Ref plot_lists(std::initializer_list<const std::vector<double>*> lists, std::size_t per) {
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(lists.size())));
    Py_ssize_t k = 0;
    for (const std::vector<double>* list : lists) PyList_SET_ITEM(out.get(), k++, plot_list(*list, per).release());
    return out;
}

}  // namespace

Ref plot_sys(const Nexus& nx) {
    judge_inputs_by(&plot_sys_reads_finite, nx);
    const PlotLines l = kv::plot_sys(nx);
    return plot_lists({&l.xs, &l.ys, &l.zs}, 3);
}

Ref plot_curves(const Nexus& nx, std::uint64_t seg) {
    judge_inputs_by(&plot_curves_reads_finite, nx);
    const PlotLines l = sized([&] { return kv::plot_curves(nx, seg, kPythonCost); });
    // seg + 2 entries per edge, 3 for seg 0 (plot.hpp).
    return plot_lists({&l.xs, &l.ys, &l.zs}, static_cast<std::size_t>(std::max<std::uint64_t>(seg, 1) + 2));
}

Ref plot_disp(const Nexus& nx, std::uint64_t seg) {
    judge_inputs_by(&plot_disp_reads_finite, nx);
    PlotSurface s = sized([&] { return kv::plot_disp(nx, seg, kPythonCost); });
    const std::size_t n_points = s.xs.size();
    const GcPause pause;
    Ref points = plot_lists({&s.xs, &s.ys, &s.zs}, 0);
    // The point lists are no longer needed: free them before the triangles are built.
    std::vector<double>().swap(s.xs);
    std::vector<double>().swap(s.ys);
    std::vector<double>().swap(s.zs);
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

Ref plot_flux(const Nexus& nx, std::uint64_t res) {
    judge_inputs_by(&plot_flux_reads_finite, nx);
    const PlotArrows a = sized([&] { return kv::plot_flux(nx, res, kPythonCost); });
    return plot_lists({&a.xs, &a.ys, &a.zs, &a.us, &a.vs, &a.ws}, 0);
}

}  // namespace kv::py
