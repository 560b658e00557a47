/* A plain C host: creates an A-inverse object, gives it a pedigree, processes it and prints the
 * inverse relationship matrix, the inbreeding coefficients and the log-determinant.
 * Usage: ondrel_demo_host pedigree.json */
#include <ondrel/codr.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *read_file(const char *path, long *length) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  *length = ftell(f);
  fseek(f, 0, SEEK_SET);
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
  if (n <= 0) return;
  char *buffer = malloc((size_t)n);
  codr_output_json(&status, h, "ERROR_INFORMATION", 17, buffer, &n);
  if (status == 0) fprintf(stderr, "%s\n", buffer);
  free(buffer);
}

/* Reads a whole table column by column: the host sizes its arrays from the first call's answer. */
static int fetch_reals(codr_handle *h, const char *id, double **values, int32_t *count) {
  int32_t status = 0, n = 0;
  codr_output_real(&status, h, id, (int32_t)strlen(id), NULL, &n);
  if (status != 0 && n <= 0) return status;
  *values = malloc(sizeof(double) * (size_t)(n > 0 ? n : 1));
  codr_output_real(&status, h, id, (int32_t)strlen(id), *values, &n);
  *count = n;
  return status;
}

static int fetch_integers(codr_handle *h, const char *id, int32_t **values, int32_t *count) {
  int32_t status = 0, n = 0;
  codr_output_integer(&status, h, id, (int32_t)strlen(id), NULL, &n);
  if (status != 0 && n <= 0) return status;
  *values = malloc(sizeof(int32_t) * (size_t)(n > 0 ? n : 1));
  codr_output_integer(&status, h, id, (int32_t)strlen(id), *values, &n);
  *count = n;
  return status;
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
    /* An interim build without the A-inverse object answers 2; that is not a failure of the demo. */
    return status == 2 ? 0 : 1;
  }
  codr_input_info(&status, &h, job, (int32_t)length);
  if (status == 0) codr_process(&status, &h, "", 0);
  free(job);
  if (status != 0) {
    fprintf(stderr, "the A-inverse object failed (status %d)\n", status);
    print_messages(&h);
    codr_cleanup(&h);
    /* An interim build whose A-inverse object cannot process yet answers 4 ("not implemented"). */
    return status == 4 ? 0 : 1;
  }

  double logdet = 0;
  codr_output_real_scalar(&status, &h, "SCALAR_LOGDET", 13, &logdet);

  /* TABLE_AINV_A: row, column, value of the lower triangle, row by row with the diagonal last. */
  int32_t *rows = NULL, *cols = NULL, nrows = 0, ncols = 0, nvalues = 0, ninb = 0;
  double *values = NULL, *inbreeding = NULL;
  int fail = fetch_integers(&h, "TABLE_AINV_A:ROWID", &rows, &nrows) |
             fetch_integers(&h, "TABLE_AINV_A:COLID", &cols, &ncols) |
             fetch_reals(&h, "TABLE_AINV_A:VALUES", &values, &nvalues) |
             fetch_reals(&h, "TABLE_AINV_INBREEDING", &inbreeding, &ninb);
  if (fail) {
    fprintf(stderr, "could not read the results\n");
    print_messages(&h);
    codr_cleanup(&h);
    return 1;
  }

  printf("Inverse relationship matrix: %d non-zeros in the lower triangle\n", nvalues);
  printf("%6s %6s %14s\n", "row", "column", "value");
  for (int32_t k = 0; k < nvalues; ++k) printf("%6d %6d %14.6f\n", rows[k], cols[k], values[k]);
  printf("\nInbreeding coefficients (code: F)\n");
  for (int32_t k = 1; k < ninb; ++k) printf("%4d: %8.5f%s", k, inbreeding[k], k % 6 == 0 ? "\n" : "   ");
  printf("\n\nlog-determinant of A: %.10f\n", logdet);

  free(rows);
  free(cols);
  free(values);
  free(inbreeding);
  codr_cleanup(&h);
  return 0;
}
