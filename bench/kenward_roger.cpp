// Kenward-Roger DenDF of the incremental tests: a dense block of 500 equations in 10 terms, five
// variance parameters (four with algebraic derivative matrices, the residual scale), one core.
#include "fit/wald/kenward_roger.hpp"
#include "engine/structures/packed_triangle.hpp"
#include "foundation/error_handler_type.hpp"
#include "output/output_table_store_type.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace ondrel;

// A packed symmetric positive definite matrix of order n (response row and column 0): B B' + n I.
void random_spd(farray1<wp> &out, i8b nC, std::mt19937 &gen) {
  // B has n rows and 8 columns, so B B' alone has rank 8 at most; the n added to the diagonal
  // makes the sum positive definite.
  std::uniform_real_distribution<wp> u(-1.0, 1.0);
  const i8b n = nC - 1;
  std::vector<wp> b(static_cast<std::size_t>(n * 8));
  for (wp &x : b)
    x = u(gen);
  out.allocate(1, packed_length(nC));
  // Only the lower triangle from row and column 2 on is written; the response entries are left as
  // allocate made them.
  for (i8b i = 2; i <= nC; ++i)
    for (i8b j = 2; j <= i; ++j) {
      wp s = i == j ? static_cast<wp>(n) : 0.0;
      for (i8b k = 0; k < 8; ++k)
        s += b[static_cast<std::size_t>((i - 2) * 8 + k)] * b[static_cast<std::size_t>((j - 2) * 8 + k)];
      // Dividing by n keeps the scale independent of the order: with n = 500 the diagonal lies
      // between 1 and 1.016, and the other entries within 0.016 of zero.
      out(packed_index(i, j)) = s / static_cast<wp>(n);
    }
}

void BM_k7vkwd_incremental(benchmark::State &state) {
  // nC is the 500 equations plus the response row, and must stay 1 + nterms × 50, the term size
  // set below.
  const i8b nterms = 10, nC = 501, q = 5;
  std::mt19937 gen(11);
  farray1<wp> C, D;
  random_spd(C, nC, gen);
  farray2<wp> deriv(1, packed_length(nC), 1, q + 1);
  // Fills columns 1 to 4 only: parameter q is the residual scale and has no derivative matrix
  // here. The generator runs on, so each matrix differs.
  for (i8b p = 1; p < q; ++p) {
    random_spd(D, nC, gen);
    for (i8b e = 1; e <= packed_length(nC); ++e)
      deriv(e, p) = 0.01 * D(e);
  }
  farray1<wp> values(1, q + 1);
  // Gives 0.6, 0.7, 0.8 and 0.9 for the first four parameters; the scale, passed as scale_index =
  // q, is then set to exactly 1.
  for (i8b p = 1; p <= q + 1; ++p)
    values(p) = 0.5 + 0.1 * static_cast<wp>(p);
  values(q) = 1.0;
  // Term arrays have nterms + q = 15 places to match term_bound, though only the first 10 are
  // filled.
  farray2<wp> waldf(1, nterms + q, 1, 4);
  farray1<i8b> numdf(1, nterms + q), sizes(1, nterms + q), index(1, nterms + q), codes(1, nterms + q);
  farray1<std::string> labels(1, nterms + q);
  for (i8b k = 1; k <= nterms; ++k) {
    numdf(k) = sizes(k) = 50;
    index(k) = k;
    labels(k) = "term" + std::to_string(k);
    waldf(k, 2) = 2.0;
  }
  // W is a packed triangle of order 5, with 15 elements. Its diagonal of 0.05 exceeds the four
  // 0.001 beside it in a row, so it is positive definite. The vector counts from 0, hence the - 1
  // on the packed index.
  std::vector<wp> W(static_cast<std::size_t>(packed_length(q)), 0.001);
  for (i8b i = 1; i <= q; ++i)
    W[static_cast<std::size_t>(packed_index(i, i) - 1)] = 0.05;
  farray2<i8b> E(1, nterms, 1, nterms);
  for (auto _ : state) {
    // A new store for each iteration keeps output from piling up over the run; creating it is part
    // of the measured time.
    output_table_store store;
    // The spans refer to the arrays above, which must outlive the call. Among them only waldf is
    // writable, and it is not reset between iterations.
    k7vkwd_args a{.store = &store,
                  .derivatives = fspan2<const wp>(deriv),
                  .nA = packed_length(nC),
                  .nB = q + 1,
                  .values = fspan1<const wp>(values),
                  .waldf = fspan2<wp>(waldf),
                  .C = fspan1<const wp>(C),
                  .numdf = fspan1<const i8b>(numdf),
                  .residual_df = 2000,
                  .term_bound = nterms + q,
                  .nterms = nterms,
                  .term_codes = fspan1<const i8b>(codes),
                  .label_index = fspan1<const i8b>(index),
                  .sizes = fspan1<const i8b>(sizes),
                  .last_equation = nC,
                  .nC = nC,
                  .W = fspan1<const wp>(W),
                  .m = q,
                  .sigma2 = 1.3,
                  .labels = fspan1<const std::string>(labels),
                  .method = 6,
                  .scale_index = q,
                  .E = fspan2<const i8b>(E)};
    error_handler eh;
    farray2<wp> result;
    k7vkwd(eh, a, result);
    benchmark::DoNotOptimize(result.data());
  }
}
BENCHMARK(BM_k7vkwd_incremental)->Unit(benchmark::kMillisecond);

} // namespace
