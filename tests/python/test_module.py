import kestrovan

CLASSES = ("Arena", "Nexus")


def test_module_lists_its_classes_in_registration_order():
    registered = [name for name in CLASSES if hasattr(kestrovan, name)]
    assert registered[:1] == ["Arena"]
    assert kestrovan.__all__ == registered
    # no module-level functions or other public names
    public = sorted(n for n in dir(kestrovan) if not n.startswith("_"))
    assert public == sorted(registered)
    assert kestrovan.__doc__ == ""


def test_classes_report_builtins_as_module():
    for name in kestrovan.__all__:
        cls = getattr(kestrovan, name)
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == name
        assert repr(cls) == f"<class 'builtins.{name}'>"
