import kestrovan


def test_module_imports():
    assert kestrovan.__name__ == "kestrovan"
