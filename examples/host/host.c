/* A plain C host: creates an A-inverse object, gives it a pedigree, processes it and prints the
 * inverse relationship matrix, the inbreeding coefficients and the log-determinant.
 * Usage: ondrel_demo_host pedigree.json */
#include <ondrel/codr.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *read_file(const char *path, long *length) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  *length = ftell(f);
  fseek(f, 0, SEEK_SET);
  if (*length < 0 || *length > INT32_MAX) { /* not a file, or longer than a 32-bit length can pass */
    fclose(f);
    return NULL;
  }
  char *text = malloc((size_t)*length + 1);
  if (text && fread(text, 1, (size_t)*length, f) != (size_t)*length) {
    free(text);
    text = NULL;
  }
  if (text) text[*length] = '\0';
  fclose(f);
  return text;
}

/* Prints the object's messages; used whenever a call leaves any. */
static void print_messages(codr_handle *h) {
  int32_t status = 0, n = 0;
  codr_output_json(&status, h, "ERROR_INFORMATION", 17, NULL, &n);
  if (status != 4 || n <= 0) return;
  char *buffer = malloc((size_t)n);
  codr_output_json(&status, h, "ERROR_INFORMATION", 17, buffer, &n);
  if (status == 0) fprintf(stderr, "%s\n", buffer);
  free(buffer);
}

/* Reads one real or integer column; the first call, with no room, answers the size needed. */
static int fetch_reals(codr_handle *h, const char *id, double **values, int32_t *count) {
  int32_t status = 0, n = 0;
  codr_output_real(&status, h, id, (int32_t)strlen(id), NULL, &n);
  *values = malloc(sizeof(double) * (size_t)(n > 0 ? n : 1));
  codr_output_real(&status, h, id, (int32_t)strlen(id), *values, &n);
  *count = n;
  return status;
}

static int fetch_integers(codr_handle *h, const char *id, int32_t **values, int32_t *count) {
  int32_t status = 0, n = 0;
  codr_output_integer(&status, h, id, (int32_t)strlen(id), NULL, &n);
  *values = malloc(sizeof(int32_t) * (size_t)(n > 0 ? n : 1));
  codr_output_integer(&status, h, id, (int32_t)strlen(id), *values, &n);
  *count = n;
  return status;
}

/* Reads the identities: the text cells arrive as one block, each identity ended by a NUL. Returns
 * an array of pointers into that block (*block), code k at position k (position 0 unused). */
static int fetch_identities(codr_handle *h, char **block, const char ***names, int32_t *count) {
  const char *id = "TABLE_AINV_UID";
  int32_t status = 0, lrv = 0, liv = 0, lcv = 0;
  codr_output_table_data(&status, h, id, (int32_t)strlen(id), NULL, &lrv, NULL, &liv, NULL, &lcv);
  *block = malloc((size_t)(lcv > 0 ? lcv : 1));
  codr_output_table_data(&status, h, id, (int32_t)strlen(id), NULL, &lrv, NULL, &liv, *block, &lcv);
  if (status != 0) return status;
  int32_t n = 0;
  for (int32_t k = 0; k < lcv; ++k) n += (*block)[k] == '\0';
  *names = malloc(sizeof(char *) * (size_t)(n + 1));
  (*names)[0] = "unknown";
  char *p = *block;
  for (int32_t k = 1; k <= n; ++k) {
    (*names)[k] = p;
    p += strlen(p) + 1;
  }
  *count = n;
  return 0;
}

/* Prints the inverse by rows, the inbreeding coefficients and the log-determinant. */
static void print_results(const int32_t *rows, const int32_t *cols, const double *values, int32_t nvalues,
                          const double *inbreeding, const char **names, int32_t nid, double logdet) {
  printf("Pedigree of %d animals (numbered so that parents come before their progeny)\n\n", nid);
  printf("Inverse relationship matrix, lower triangle by row: %d non-zeros\n", nvalues);
  for (int32_t k = 0, in_line = 0; k < nvalues; ++k) {
    if (k == 0 || rows[k] != rows[k - 1]) {
      printf("%s  %3d %-6s|", k == 0 ? "" : "\n", rows[k], names[rows[k]]);
      in_line = 0;
    } else if (in_line == 5) {
      printf("\n  %10s|", "");
      in_line = 0;
    }
    printf("  %-6s %8.4f", names[cols[k]], values[k]);
    ++in_line;
  }
  printf("\n");

  printf("\nInbreeding coefficients (F) by animal\n");
  for (int32_t k = 1; k <= nid; ++k)
    printf("  %-6s %7.4f%s", names[k], inbreeding[k], k % 5 == 0 || k == nid ? "\n" : "");
  printf("\nlog-determinant of the relationship matrix: %.10f\n", logdet);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s pedigree.json\n", argv[0]);
    return 2;
  }
  long length = 0;
  char *job = read_file(argv[1], &length);
  if (!job) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }

  codr_handle h = NULL;
  int32_t status = 0;
  codr_initialise(&status, &h, "AINV", 4);
  if (status != 0) {
    fprintf(stderr, "could not create an A-inverse object (status %d)\n", status);
    free(job);
    return 1;
  }
  codr_input_info(&status, &h, job, (int32_t)length);
  if (status == 0) codr_process(&status, &h, "", 0);
  free(job);
  if (status != 0) {
    fprintf(stderr, "the A-inverse object failed (status %d)\n", status);
    print_messages(&h);
    codr_cleanup(&h);
    return 1;
  }

  double logdet = 0;
  codr_output_real_scalar(&status, &h, "SCALAR_LOGDET", 13, &logdet);

  /* TABLE_AINV_A: the lower triangle row by row, each row's diagonal last. Codes number the animals
   * so that parents come before their progeny; TABLE_AINV_UID names them. */
  int32_t *rows = NULL, *cols = NULL, nrows = 0, ncols = 0, nvalues = 0, ninb = 0, nid = 0;
  double *values = NULL, *inbreeding = NULL;
  char *block = NULL;
  const char **names = NULL;
  int fail = fetch_integers(&h, "TABLE_AINV_A:ROWID", &rows, &nrows) |
             fetch_integers(&h, "TABLE_AINV_A:COLID", &cols, &ncols) |
             fetch_reals(&h, "TABLE_AINV_A:VALUES", &values, &nvalues) |
             fetch_reals(&h, "TABLE_AINV_INBREEDING", &inbreeding, &ninb) |
             fetch_identities(&h, &block, &names, &nid);
  fail = fail || nrows != nvalues || ncols != nvalues || ninb != nid + 1;
  for (int32_t k = 0; !fail && k < nvalues; ++k) /* every code must name an animal */
    fail = rows[k] < 1 || rows[k] > nid || cols[k] < 1 || cols[k] > nid;
  if (fail) {
    fprintf(stderr, "could not read the results\n");
    print_messages(&h);
  } else {
    print_results(rows, cols, values, nvalues, inbreeding, names, nid, logdet);
  }

  free(rows);
  free(cols);
  free(values);
  free(inbreeding);
  free((void *)names);
  free(block);
  codr_cleanup(&h);
  return fail ? 1 : 0;
}
