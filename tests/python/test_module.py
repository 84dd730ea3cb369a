import ast
import inspect
import pathlib

import kestrovan

CLASSES = ("Arena", "Nexus")


def test_module_lists_its_classes_in_registration_order():
    registered = [name for name in CLASSES if hasattr(kestrovan, name)]
    assert registered[:1] == ["Arena"]
    assert kestrovan.__all__ == registered
    # no module-level functions or other public names
    public = sorted(n for n in dir(kestrovan) if not n.startswith("_"))
    assert public == sorted(registered)
    assert kestrovan.__doc__.strip() and "\n" not in kestrovan.__doc__


def test_classes_report_builtins_as_module():
    for name in kestrovan.__all__:
        cls = getattr(kestrovan, name)
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == name
        assert repr(cls) == f"<class 'builtins.{name}'>"


def stub_methods():
    """{class: {method: parameter names after self}} of the stub installed next to the module,
    which the stub-only package kestrovan-stubs (what mypy reads) repeats word for word; the
    stub's own helper types (a leading underscore, such as the protocol of the points) apart."""
    here = pathlib.Path(kestrovan.__file__).parent
    text = (here / "kestrovan.pyi").read_text()
    assert (here / "kestrovan-stubs" / "__init__.pyi").read_text() == text
    tree = ast.parse(text)
    return {cls.name: {f.name: [a.arg for a in f.args.args[1:]] for f in cls.body if isinstance(f, ast.FunctionDef)}
            for cls in tree.body if isinstance(cls, ast.ClassDef) and not cls.name.startswith("_")}


def test_signatures_help_and_stub_agree():
    stub = stub_methods()
    assert sorted(stub) == sorted(kestrovan.__all__)
    for name in kestrovan.__all__:
        cls = getattr(kestrovan, name)
        methods = sorted(n for n in dir(cls) if not n.startswith("_"))
        assert sorted(n for n in stub[name] if not n.startswith("_")) == methods, name
        for m in methods:
            fn = getattr(cls, m)
            params = list(inspect.signature(fn).parameters)
            assert params[:1] == ["self"] and params[1:] == stub[name][m], f"{name}.{m}"
            assert inspect.getdoc(fn), f"{name}.{m} has no help text"
        assert list(inspect.signature(cls).parameters) == stub[name]["__new__"], name
        assert inspect.getdoc(cls)


def test_constructor_signature_names_its_keywords():
    # The constructor's signature is written in the class help, not made from the binding: the
    # binding must accept its names as keywords (an empty model: no points, edges or cells).
    names = list(inspect.signature(kestrovan.Nexus).parameters)
    assert kestrovan.Nexus(**dict(zip(names, ([], {}, [])))).tot_dofs() == [0, -1]
