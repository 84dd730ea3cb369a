"""The Python class Arena and the binding layer behind it: builder indices, argument
conversion errors, borrow conflicts of re-entrant conversions, and the panic exception."""
import pytest

import kestrovan
from kestrovan import Arena

UNARY = ["inv", "neg", "sqrt", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh",
         "tanh", "asinh", "acosh", "atanh", "exp", "ln", "log"]
BINARY = ["add", "sub", "mul", "div"]
WITH_CST = ["pow", "add_f64", "sub_f64", "mul_f64", "div_f64"]
REV = ["rev_add_f64", "rev_sub_f64", "rev_mul_f64", "rev_div_f64"]


def xy():
    a = Arena()
    assert (a.new_var(), a.new_var()) == (0, 1)
    return a


def test_constructor_examines_no_arguments():
    for a in (Arena(), Arena(5), Arena("x", key=[1])):
        assert type(a) is Arena
        assert a.new_var() == 0  # empty


def test_every_builder_appends_one_node_and_returns_its_index():
    a = xy()
    n = 2
    for name in UNARY:
        assert getattr(a, name)(0) == n
        n += 1
    for name in BINARY:
        assert getattr(a, name)(0, 1) == n
        n += 1
    for name in WITH_CST:
        assert getattr(a, name)(1, 2.0) == n
        n += 1
    for name in REV[:-1]:
        assert getattr(a, name)(2.0, 1) == n
        n += 1
    assert a.rev_div_f64(2.0, 1) == n + 1  # two nodes: 1/arg, then cst·(1/arg)
    assert a.inv(n) == n + 2  # the reciprocal node is an ordinary node
    assert a.new_cst(1.5) == n + 3
    assert len(UNARY + BINARY + WITH_CST + REV) + 2 == 33


def test_arguments_by_keyword():
    a = xy()
    assert a.new_cst(val=2) == 2
    assert a.add(arg1=0, arg0=1) == 3
    assert a.pow(cst=2.5, arg=0) == 4
    assert a.rev_sub_f64(1.0, arg=0) == 5
    assert a.sin(arg=True) == 6  # bool is an int
    assert a.div_f64(0, 0.0) == 7  # the stored infinity is not an error


# (call, exception type, message); every call runs on the arena [x, y].
ERRORS = [
    (lambda a: a.add(0), TypeError, "Arena.add() missing 1 required positional argument: 'arg1'"),
    (lambda a: a.add(), TypeError,
     "Arena.add() missing 2 required positional arguments: 'arg0' and 'arg1'"),
    (lambda a: a.add(0, 1, 2), TypeError,
     "Arena.add() takes 2 positional arguments but 3 were given"),
    (lambda a: a.sin(0, 1), TypeError, "Arena.sin() takes 1 positional argument but 2 were given"),
    (lambda a: a.add(0, arg0=1), TypeError, "Arena.add() got multiple values for argument 'arg0'"),
    (lambda a: a.sin(0, foo=1), TypeError, "Arena.sin() got an unexpected keyword argument 'foo'"),
    (lambda a: a.new_var(1), TypeError, "Arena.new_var() takes no arguments (1 given)"),
    (lambda a: a.sin(0.0), TypeError,
     "argument 'arg': 'float' object cannot be interpreted as an integer"),
    (lambda a: a.add(0, "1"), TypeError,
     "argument 'arg1': 'str' object cannot be interpreted as an integer"),
    (lambda a: a.pow(0, "2"), TypeError, "argument 'cst': must be real number, not str"),
    (lambda a: a.new_cst(None), TypeError, "argument 'val': must be real number, not NoneType"),
    (lambda a: a.rev_div_f64([1.0], 0), TypeError, "argument 'cst': must be real number, not list"),
    # range errors of the interpreter's conversions pass unchanged, without the argument name
    (lambda a: a.sin(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda a: a.sub(0, 2**64), OverflowError, "int too big to convert"),
    (lambda a: a.mul_f64(0, 10**400), OverflowError, "int too large to convert to float"),
]


@pytest.mark.parametrize("call, exc, message", ERRORS)
def test_argument_errors_append_nothing(call, exc, message):
    a = xy()
    with pytest.raises(exc) as info:
        call(a)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert a.new_var() == 2


def test_ints_and_floats_convert_through_index_and_float():
    class Index:
        def __index__(self):
            return 1

    class Float:
        def __float__(self):
            return 0.5

    a = xy()
    assert a.add(Index(), 0) == 2
    assert a.pow(0, Float()) == 3
    assert a.pow(0, Index()) == 4  # float() accepts __index__ too


class Reentrant:
    """An argument whose conversion calls back into the arena that is being changed."""

    def __init__(self, arena, value):
        self.arena, self.value, self.inner_error = arena, value, None

    def _touch(self):
        try:
            self.arena.new_var()
        except RuntimeError as e:
            self.inner_error = str(e)
            raise

    def __index__(self):
        self._touch()
        return self.value

    def __float__(self):
        self._touch()
        return float(self.value)


@pytest.mark.parametrize("call", [
    lambda a, r: a.sin(r),
    lambda a, r: a.add(0, r),
    lambda a, r: a.new_cst(r),
    lambda a, r: a.rev_div_f64(r, 0),
])
def test_conversion_meets_the_exclusive_borrow(call):
    a = xy()
    r = Reentrant(a, 0)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        call(a, r)
    assert r.inner_error == "Already borrowed"
    # neither call appended a node, and the borrow was released
    assert a.new_var() == 2


def test_reentrant_use_of_another_arena_is_fine():
    a, b = xy(), Arena()
    assert a.sin(Reentrant(b, 1)) == 2
    assert b.new_var() == 1


def test_fatal_error_type(raises_fatal, capfd):
    a = Arena()
    with raises_fatal("index out of bounds: the len is 0 but the index is 0") as info:
        a.inv(0)
    err_type = type(info.value)
    assert err_type.__bases__ == (BaseException,)
    assert not issubclass(err_type, Exception)
    assert not hasattr(kestrovan, "FatalError")
    assert "index out of bounds: the len is 0 but the index is 0" in capfd.readouterr().err
    # one type for the whole process
    with raises_fatal() as again:
        a.sin(3)
    assert type(again.value) is err_type


# The node being built on [x, y] is node 2: an argument must name node 0 or 1.
FORWARD = [
    (lambda a: a.sin(2), 2),
    (lambda a: a.add(0, 2), 2),
    (lambda a: a.mul(7, 0), 7),
    (lambda a: a.pow(2, 3.0), 2),
    (lambda a: a.rev_div_f64(1.0, 2), 2),
    (lambda a: a.neg(2**64 - 1), 2**64 - 1),
]


@pytest.mark.parametrize("call, index", FORWARD)
def test_builders_refuse_nodes_that_do_not_exist_yet(call, index, raises_fatal):
    a = xy()
    with raises_fatal(f"index out of bounds: the len is 2 but the index is {index}"):
        call(a)
    assert a.new_var() == 2  # nothing appended, arena usable
