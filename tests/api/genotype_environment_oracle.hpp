// The dense REML computation of genotype-by-environment trials: V = Z ((G + c 1 1′) ⊗ I) Z′ + σ² I with
// any covariance G across environments, block-diagonal over the genotypes, each block formed and
// factorised densely with LAPACK. Z has one column per (environment, genotype), the genotype fastest.
#pragma once

#include "fit_host.hpp"

#include <vector>

namespace ondrel::fit_testing::gxe {

// The genotype-by-environment covariance (row-major, envs × envs), the genotypes' own variance and σ².
struct components {
  std::vector<double> G;
  double genotype = 0.0, sigma2 = 0.0;
};

struct gls {
  double loglik = 0.0;   // REML, without ½(n − p) log 2π: −½[log|V| + log|X′V⁻¹X| + y′Py]
  std::vector<double> r; // V⁻¹(y − Xb)
};

// The records of one genotype: their environments (0-based) and record numbers.
struct genotype_records {
  std::vector<int> env;
  std::vector<int> row;
};

inline std::vector<genotype_records> by_genotype(const oracle::problem &pb, int gens) {
  std::vector<genotype_records> out(static_cast<std::size_t>(gens));
  for (int i = 0; i < pb.Z.rows; ++i)
    for (int k = 0; k < pb.Z.cols; ++k)
      if (pb.Z(i, k) != 0.0) {
        out[static_cast<std::size_t>(k % gens)].env.push_back(k / gens);
        out[static_cast<std::size_t>(k % gens)].row.push_back(i);
      }
  return out;
}

// The blocks' shares of log|V|, X′V⁻¹X, X′V⁻¹y and y′V⁻¹y summed; G is envs × envs.
inline gls dense_gls(const oracle::problem &pb, const std::vector<genotype_records> &blocks, int envs,
                     const components &c) {
  const int p = pb.X.cols;
  oracle::matrix xvx(p, p), xvy(p, 1);
  double logdet = 0.0, yvy = 0.0;
  std::vector<oracle::matrix> vx_blocks, vy_blocks;
  for (const genotype_records &g : blocks) {
    const int m = static_cast<int>(g.row.size());
    oracle::matrix V(m, m), X(m, p), y(m, 1);
    for (int a = 0; a < m; ++a) {
      for (int b = 0; b < m; ++b)
        V(a, b) = (a == b ? c.sigma2 : 0.0) + c.genotype +
                  c.G[static_cast<std::size_t>(g.env[static_cast<std::size_t>(a)] * envs +
                                               g.env[static_cast<std::size_t>(b)])];
      for (int k = 0; k < p; ++k)
        X(a, k) = pb.X(g.row[static_cast<std::size_t>(a)], k);
      y(a, 0) = pb.y[static_cast<std::size_t>(g.row[static_cast<std::size_t>(a)])];
    }
    const oracle::cholesky v(V);
    logdet += v.logdet;
    const oracle::matrix vx = v.solve(X), vy = v.solve(y);
    const oracle::matrix a = oracle::multiply(X, vx, true), b = oracle::multiply(X, vy, true);
    for (int i = 0; i < p; ++i) {
      xvy(i, 0) += b(i, 0);
      for (int j = 0; j < p; ++j)
        xvx(i, j) += a(i, j);
    }
    for (int a2 = 0; a2 < m; ++a2)
      yvy += y(a2, 0) * vy(a2, 0);
    vx_blocks.push_back(vx);
    vy_blocks.push_back(vy);
  }
  const oracle::cholesky cx(xvx);
  const oracle::matrix bhat = cx.solve(xvy);
  double ypy = yvy;
  for (int k = 0; k < p; ++k)
    ypy -= xvy(k, 0) * bhat(k, 0);
  gls out;
  out.loglik = -0.5 * (logdet + cx.logdet + ypy);
  out.r.assign(static_cast<std::size_t>(pb.X.rows), 0.0);
  for (std::size_t g = 0; g < blocks.size(); ++g)
    for (std::size_t a2 = 0; a2 < blocks[g].row.size(); ++a2) {
      double ri = vy_blocks[g](static_cast<int>(a2), 0);
      for (int k = 0; k < p; ++k)
        ri -= vx_blocks[g](static_cast<int>(a2), k) * bhat(k, 0);
      out.r[static_cast<std::size_t>(blocks[g].row[a2])] = ri;
    }
  return out;
}

// The genotype-by-environment effects û = (G ⊗ I) Z′ r (environment slowest), r = V⁻¹(y − Xb).
inline std::vector<double> interaction_blups(const oracle::problem &pb, const gls &dense, int envs, int gens,
                                             const std::vector<double> &G) {
  std::vector<double> zr(static_cast<std::size_t>(envs * gens), 0.0), blup(zr.size(), 0.0);
  for (int i = 0; i < pb.Z.rows; ++i)
    for (int k = 0; k < pb.Z.cols; ++k)
      if (pb.Z(i, k) != 0.0)
        zr[static_cast<std::size_t>(k)] += dense.r[static_cast<std::size_t>(i)];
  for (int e = 0; e < envs; ++e)
    for (int g = 0; g < gens; ++g)
      for (int e2 = 0; e2 < envs; ++e2)
        blup[static_cast<std::size_t>(e * gens + g)] +=
            G[static_cast<std::size_t>(e * envs + e2)] * zr[static_cast<std::size_t>(e2 * gens + g)];
  return blup;
}

} // namespace ondrel::fit_testing::gxe
