// Degree-of-freedom runs and the per-cell fill of the sparse matrix pattern.
// Called by the model's numbering (DofRun) and by the pattern build of the sparse system (spr).
//
// A cell couples every pair of its free dof ids (g, h), so row g of the pattern collects the
// free ids of every cell that holds g. Rows are filled by many cells at once, each row under
// its own byte spin lock; sorting the rows afterwards removes every trace of the fill order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lacc/dofs.hpp"

namespace kv {

// The pattern under construction: one spin-lock byte (0 free, 1 held) and one unsorted column
// list with repetitions per row.
struct Pattern {
    std::vector<std::atomic<std::uint8_t>> locks;
    std::vector<std::vector<std::int32_t>> rows;

    explicit Pattern(std::size_t n) : locks(n), rows(n) {}
};

// Adds one cell's couplings: for each free id g of the runs (in walk order, repeats included)
// appends the cell's whole free-id sequence to rows[g]. Every free id is checked against the
// row count before any row is locked: an id g >= n is the fatal error "index out of bounds:
// the len is n but the index is g". Safe to run for many cells at once.
void fill_pattern(std::span<const DofRun> runs, Pattern& pat);

// Sorts one row's column list ascending.
void sort_rows(std::vector<std::int32_t>& row);

}  // namespace kv
