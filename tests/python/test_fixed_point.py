"""The relaxed fixed-point iteration on maps whose fixed points are known."""

from __future__ import annotations

import numpy as np
import pytest

from stirling_sim.model.fixed_point import FixedPoint

TOLERANCE = (1e-6, 1e-6)
SPAN = ((0.0, 0.0), (10.0, 10.0))


def iterate(g, start, rounds: int = 60) -> tuple[FixedPoint, list[np.ndarray], np.ndarray]:
    iteration = FixedPoint(TOLERANCE, *SPAN)
    x = np.asarray(start, dtype=float)
    path = [x]
    for _ in range(rounds):
        gx = g(x)
        if iteration.converged(x, gx):
            return iteration, path, gx
        x = iteration.next(x, gx)
        assert np.all((0.0 <= x) & (x <= 10.0))  # every step within the span
        path.append(x)
    raise AssertionError(f"no convergence in {rounds} rounds: {path[-3:]}")


def linear(jacobian, fixed):
    jacobian, fixed = np.asarray(jacobian, dtype=float), np.asarray(fixed, dtype=float)
    return lambda x: fixed + jacobian @ (x - fixed)


def test_a_fast_contraction_takes_the_plain_path():
    g = linear([[0.2, 0.05], [0.0, -0.3]], [4.0, 6.0])
    iteration, path, _ = iterate(g, [10.0, 0.0])
    assert iteration.plain
    for a, b in zip(path, path[1:]):
        assert np.array_equal(b, g(a))  # x <- G(x) exactly, as plain substitution


@pytest.mark.parametrize(
    "jacobian",
    [
        [[-3.0, 0.5], [0.2, 0.5]],  # plain substitution diverges, oscillating
        [[0.95, 0.0], [0.0, 0.9]],  # plain substitution converges, slowly
        [[-1.0, 0.0], [0.0, 0.0]],  # plain substitution cycles for ever
    ],
)
def test_relaxation_reaches_a_fixed_point_plain_substitution_misses(jacobian):
    iteration, path, gx = iterate(linear(jacobian, [4.0, 6.0]), [10.0, 0.0], rounds=30)
    assert not iteration.plain and iteration.beyond(gx) is None
    np.testing.assert_allclose(path[-1], [4.0, 6.0], atol=1e-5)


@pytest.mark.parametrize("fixed, beyond", [([4.0, 14.0], (1, 1)), ([-2.0, 6.0], (0, -1))])
def test_a_fixed_point_beyond_the_span_is_found_held_at_its_end(fixed, beyond):
    iteration, path, gx = iterate(linear([[-1.5, 0.3], [0.3, 0.4]], fixed), [5.0, 5.0], rounds=40)
    assert iteration.beyond(gx) == beyond
    which, end = beyond
    assert path[-1][which] == (10.0 if end == 1 else 0.0)
