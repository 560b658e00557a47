// A user program for OWN structures, run by the tests: it reads <stem>.own and writes <stem>.gdg in its
// working directory, <stem> being its one argument. What it does is read from the file "own_mode" there:
//   reply          copies the file "own_reply" to <stem>.gdg
//   exit <n>       writes nothing and exits with status n
//   kill           writes nothing and kills itself
//   none           writes nothing
//   identity       G = θ1 I (packed form), dG = I
//   ar1 <form>     G = θ1 ρ^|i-j| with ρ = θ2, in form 0 (packed), n (Toeplitz) or -1 (G^-1, sparse)
// Every call appends "<argument count> <stem> <working directory>" to "own_calls.log".
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using matrix = std::vector<std::vector<double>>;

struct own_file {
  int n = 0, m = 0, control = 0;
  std::vector<double> theta;
};

bool read_own(const std::string &path, own_file &o) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line.size() < 15)
    return false;
  o.n = std::atoi(line.substr(0, 5).c_str());
  o.m = std::atoi(line.substr(5, 5).c_str());
  o.control = std::atoi(line.substr(10, 5).c_str());
  while (static_cast<int>(o.theta.size()) < o.m && std::getline(in, line))
    for (std::size_t at = 0; at + 14 <= line.size() && static_cast<int>(o.theta.size()) < o.m; at += 14) {
      std::string field = line.substr(at, 14);
      for (char &c : field)
        if (c == 'D')
          c = 'E';
      o.theta.push_back(std::strtod(field.c_str(), nullptr));
    }
  return static_cast<int>(o.theta.size()) == o.m;
}

// (6D14.7)-like lines of the values.
void put_reals(std::FILE *f, const std::vector<double> &v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    std::fprintf(f, "%14.7E%s", v[i], (i % 6 == 5 || i + 1 == v.size()) ? "\n" : "");
}

std::vector<double> packed(const matrix &a) {
  std::vector<double> v;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j)
      v.push_back(a[i][j]);
  return v;
}

// The inverse of a symmetric positive definite matrix by Gauss-Jordan elimination.
matrix inverse(matrix a) {
  const std::size_t n = a.size();
  matrix b(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    b[i][i] = 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double p = a[k][k];
    for (std::size_t j = 0; j < n; ++j) {
      a[k][j] /= p;
      b[k][j] /= p;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (i != k) {
        const double f = a[i][k];
        for (std::size_t j = 0; j < n; ++j) {
          a[i][j] -= f * a[k][j];
          b[i][j] -= f * b[k][j];
        }
      }
  }
  return b;
}

matrix product(const matrix &a, const matrix &b) {
  const std::size_t n = a.size();
  matrix c(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t j = 0; j < n; ++j)
        c[i][j] += a[i][k] * b[k][j];
  return c;
}

int answer(const std::string &stem, const std::string &mode, int form) {
  own_file o;
  if (!read_own(stem + ".own", o))
    return 2;
  const int n = o.n;
  std::vector<matrix> g; // G, then the derivatives
  const double s2 = o.theta.empty() ? 1.0 : o.theta[0];
  const double rho = o.theta.size() >= 2 ? o.theta[1] : 0.0;
  matrix G(n, std::vector<double>(n, 0.0)), d1 = G, d2 = G;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int lag = std::abs(i - j);
      const double c = mode == "identity" ? (lag == 0 ? 1.0 : 0.0) : std::pow(rho, lag);
      G[i][j] = s2 * c;
      d1[i][j] = c;
      d2[i][j] = lag == 0 ? 0.0 : s2 * lag * std::pow(rho, lag - 1);
    }
  g.push_back(G);
  g.push_back(d1);
  if (o.m >= 2)
    g.push_back(d2);
  if (form < 0) { // the inverse and its derivatives, d(G^-1) = -G^-1 dG G^-1
    const matrix Gi = inverse(G);
    g[0] = Gi;
    for (std::size_t k = 1; k < g.size(); ++k) {
      g[k] = product(product(Gi, g[k]), Gi);
      for (auto &row : g[k])
        for (double &x : row)
          x = -x;
    }
  }
  std::FILE *f = std::fopen((stem + ".gdg").c_str(), "w");
  if (f == nullptr)
    return 2;
  std::fprintf(f, "%5d%5d%5d%5d\n", o.n, o.m, o.control, form);
  put_reals(f, o.theta);
  for (const matrix &a : g) {
    if (form == n && n > 2) {
      put_reals(f, a[0]);
    } else if (form == 1 || form == -1) {
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
          if (a[i][j] != 0.0 || (i == n - 1 && j == n - 1))
            std::fprintf(f, "%d %d %.17g\n", i + 1, j + 1, a[i][j]);
    } else {
      put_reals(f, packed(a));
    }
  }
  return std::fclose(f) == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
  const std::string stem = argc >= 2 ? argv[1] : "";
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr)
    return 2;
  if (std::FILE *log = std::fopen("own_calls.log", "a")) {
    std::fprintf(log, "%d %s %s\n", argc, stem.c_str(), cwd);
    std::fclose(log);
  }
  std::ifstream mode_file("own_mode");
  std::string mode;
  int value = 0;
  mode_file >> mode >> value;
  if (mode == "exit")
    return value;
  if (mode == "kill")
    std::raise(SIGKILL);
  if (mode == "none" || stem.empty())
    return 0;
  if (mode == "reply") {
    std::ifstream in("own_reply", std::ios::binary);
    std::ofstream out(stem + ".gdg", std::ios::binary);
    out << in.rdbuf();
    return out ? 0 : 2;
  }
  return answer(stem, mode, mode == "identity" ? 0 : value);
}
