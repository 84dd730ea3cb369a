"""Mistakes that the installed type stub must let mypy report, each on the line marked with the
error code expected there (tools/check_stub_types.py). It is only type-checked, never run."""
from kestrovan import Arena, Nexus

model = Nexus([(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)], {(0, 1): (2, set()), (0, 2): (2, set()), (1, 2): (2, set())},
              [((0, 1, 2), (2, 2))])
model.solve("1e-8", "pcg")  # expect: arg-type
model.solve(1e-8, "gmres")  # expect: arg-type
model.set_boundary([0, 1], set())  # expect: arg-type
energy: str = model.energy()  # expect: assignment
model.set_vals(True)  # expect: call-arg
a = Arena()
a.new_var(1.0)  # expect: call-arg
node: str = a.new_var()  # expect: assignment
model.plot_flux(res=3).keys()  # expect: attr-defined
model.set_force(0, set(), "arena", [0])  # expect: arg-type
