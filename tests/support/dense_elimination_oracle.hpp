// Dense products and eliminations for the solver tests' fixtures and their checks of the sparse factor.
// Compiled once, optimised and without sanitizer instrumentation, in the test oracles' library: their
// cubic loops dominated the sanitized suite when they ran as unoptimised test code.
#pragma once

#include <cstdint>
#include <vector>

namespace ondrel::oracle {

// Symmetric elimination of the lower triangle of A (row-major, (n + 1) × (n + 1), subscripts 1..n), last
// row first: each row r from n down to `stop` + 1 that `skip` (by row) does not mark is eliminated from
// the rows above it, a(i, k) −= a(r, i)·a(r, k)/a(r, r) for k ≤ i < r. No later step writes row r, so on
// return it holds its elements as they were when r was eliminated.
void eliminate_lower_last_first(std::vector<double> &A, std::int64_t n, std::int64_t stop,
                                const std::vector<char> &skip);

// The same elimination on the pattern alone: `has` (row-major, (n + 1) × (n + 1), subscripts 1..n) marks
// the keys k ≤ r of each row r. Each row r from n down to `stop` + 1 marks, for every two of its keys
// a < b < r, key a in row b. Row r then holds the keys it had when its turn came.
void boolean_elimination_last_first(std::vector<char> &has, std::int64_t n, std::int64_t stop);

// X X′ of X (n × c, column-major), every element summed over k = 1..c in order; both triangles written.
std::vector<double> gram_rows(const std::vector<double> &x, std::int64_t n, std::int64_t c);

} // namespace ondrel::oracle
