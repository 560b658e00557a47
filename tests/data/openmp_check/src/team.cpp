// A fixture of the OpenMP clause check: the second directive must be reported, the first not.
void scale(double *x, long n, int team) {
#pragma omp parallel for num_threads(team) schedule(static)
  for (long i = 0; i < n; ++i)
    x[i] *= 2.0;
#pragma omp parallel for num_threads(team) if (team > 1)
  for (long i = 0; i < n; ++i)
    x[i] += 1.0;
}
