"""A typed use of the whole interface, checked by mypy --strict against the installed type stub
(tools/check_stub_types.py), and run."""
import warnings

from kestrovan import Arena, Nexus


class Points:
    """Points as an array holds them: indexable and sized, but no Sequence (like a numpy array of
    shape (n, 2), which the module takes too)."""

    def __init__(self, xy: list[float]) -> None:
        self.xy = xy

    def __len__(self) -> int:
        return len(self.xy) // 2

    def __getitem__(self, i: int) -> tuple[float, float]:
        if not 0 <= i < len(self):
            raise IndexError(i)
        return self.xy[2 * i], self.xy[2 * i + 1]


def unit_square(p: int) -> Nexus:
    pts: list[tuple[float, float]] = [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (1.0, 1.0)]
    edges: dict[tuple[int, int], tuple[int, set[int]]] = {
        (0, 1): (p, set()), (0, 2): (p, set()), (1, 2): (p, set()), (1, 3): (p, set()), (2, 3): (p, set()),
    }
    cells = [((0, 1, 2), (p, p)), ((1, 2, 3), (p, p))]
    from_points = Nexus(Points([0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 1.0, 1.0]), edges, cells)
    assert len(from_points.plot_sys()[0]) == 3 * len(edges)
    return Nexus(pts, edges, cells)


def solve_plate(p: int) -> tuple[float, float, float]:
    model = unit_square(p)
    model.set_boundary({0, 1, 2, 3}, {(0, 1), (0, 2), (1, 3), (2, 3)})
    model.set_dofs()
    total, nbc = model.tot_dofs()
    assert total > 0 > nbc
    model.set_solver()

    g = Arena()
    x, y = g.new_var(), g.new_var()
    u = g.add(g.mul(x, x), y)
    model.embed_bcond([0, 1, 2, 3], [(0, 1), (0, 2), (1, 3), (2, 3)], g, [u])
    model.set_consts([1.0, 2.0, 1.0])
    f = Arena()
    f.new_var()
    f.new_var()
    model.set_force(0, set(), f, [f.new_cst(0.0)])
    m = Arena()
    mx, _ = m.new_var(), m.new_var()
    model.set_moment(0, set(), m, [m.mul_f64(mx, 2.0), m.new_cst(1.0)])
    model.set_force(1, {0}, f, [f.sin(f.rev_sub_f64(1.0, 0))])

    model.assemble()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.solve(1e-9, "pcg")
    assert not caught, caught[0].message
    model.set_vals()

    xs, ys, zs = model.plot_sys()
    curves: list[list[float]] = model.plot_curves(8)
    (sx, sy, sz), tris = model.plot_disp(8)
    first: list[int] = tris[0]
    arrows = model.plot_flux(5)
    assert len(xs) == len(ys) == len(zs) and curves and sx and sy and sz and first and arrows

    gx = Arena()
    gx.new_var()
    gx.new_var()
    flux_err: float = model.flux_err((gx, [gx.mul_f64(0, 2.0), gx.new_cst(1.0)]), set())
    return model.energy(), model.disp_err((g, [u]), {0, 1}), flux_err


if __name__ == "__main__":
    print(solve_plate(4))
