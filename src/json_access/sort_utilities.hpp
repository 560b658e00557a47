// Index sorts. Only the index moves, never the keys. The order in which equal keys end fixes the
// order of pedigrees, levels and equations, so each sort is exactly one fixed procedure (a general
// library sort would order ties differently); none is stable.
//
// Indices are 1-based record numbers held in 0-based storage: index[k - 1] is index(k), and the
// key of record r is keys[r - 1].
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ondrel {

// index(1..n) := 1..n, reordered so that the keys it names ascend: a median-of-three quicksort that
// leaves ranges of 9 or fewer to one straight-insertion pass at the end. Nothing for n <= 0.
void sortix(i8b n, std::span<const i8b> keys, std::span<i8b> index);
void sortix(i8b n, const farray1<i8b> &keys, farray1<i8b> &index);
// The same procedure for real keys (sortrx). Keys must not be NaN.
void sortrx(i8b n, std::span<const wp> keys, std::span<i8b> index);

// The same procedure for the real keys of coordinates and record layouts (keys must not be NaN):
// sortd1 on data(1..n); sortd2 on the pairs xy(1..2, r) laid end to end, ordered by the second
// element and then the first; sortd3 on element k (1-based) of each record r, the records laid end
// to end ld values apart in `a`.
void sortd1(i8b n, std::span<const wp> data, std::span<i8b> index);
void sortd2(i8b n, std::span<const wp> xy, std::span<i8b> index);
void sortd3(i8b n, i8b k, i8b ld, std::span<const wp> a, std::span<i8b> index);

// The same for text keys, compared bytewise with the shorter padded by blanks. The keys are texts
// (any lengths), or n fixed-width slots of `width` characters laid end to end in `block`.
void sortax(i8b n, std::span<const std::string> keys, std::span<i8b> index);
void sortax(i8b n, std::string_view block, i8b width, std::span<i8b> index);

// Reorders the n record numbers already in `index` so that the first members of the records they
// name ascend; record r is column r of `pairs` and its key is the column's first element. A
// different quicksort (pivot from the middle moved next to the left end, ranges of 7 or fewer by
// insertion). Enters the handler as "MYQUICKSORT"; its stack failing to grow is reported (-999).
void myquicksort(error_handler &eh, const farray2<i8b> &pairs, farray1<i8b> &index, i8b n);

} // namespace ondrel
