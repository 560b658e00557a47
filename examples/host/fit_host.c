/* A plain C host for a model fit: creates an "ODR" object, gives it a job and a data set, follows the
 * iterations through a monitor function, and prints the variance components, the log-likelihood, the
 * Wald table and the first solutions.
 * Usage: ondrel_fit_host job.json data.txt
 * job.json holds the job, with a "dataset" member describing the data file's columns; data.txt holds
 * one record per line, values separated by blanks, "NA" for a missing value. */
#include <ondrel/codr.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole file, NUL-terminated; NULL, with a message, when it cannot be read. */
static char *read_file(const char *path, long *length) {
  FILE *f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "cannot read %s\n", path);
    return NULL;
  }
  fseek(f, 0, SEEK_END);
  *length = ftell(f);
  fseek(f, 0, SEEK_SET);
  if (*length < 0 || *length > INT32_MAX) { /* not a file, or longer than a 32-bit length can pass */
    fprintf(stderr, "cannot read %s\n", path);
    fclose(f);
    return NULL;
  }
  char *text = malloc((size_t)*length + 1);
  if (text && fread(text, 1, (size_t)*length, f) != (size_t)*length) {
    free(text);
    text = NULL;
  }
  if (text)
    text[*length] = '\0';
  fclose(f);
  return text;
}

/* The value of the first member `key` of a JSON text, as a number; NaN when there is none. The texts
 * come from the library, one member per name, so a plain search serves. */
static double json_number(const char *json, const char *key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char *at = strstr(json, pattern);
  return at ? strtod(at + strlen(pattern), NULL) : NAN;
}

/* Prints, one line each, the severity and the text of every message of a JSON message list. */
static void print_message_texts(FILE *out, const char *json) {
  for (const char *at = strstr(json, "\"etype\":"); at; at = strstr(at + 1, "\"etype\":")) {
    const char *type = strchr(at + 8, '"');
    const char *text = strstr(at, "\"message\":");
    if (!type || !text || !(text = strchr(text + 10, '"')))
      break;
    ++type;
    ++text;
    int type_length = 0, text_length = 0;
    while (type[type_length] && type[type_length] != '"')
      ++type_length;
    while (text[text_length] && text[text_length] != '"') /* the closing quote; escapes are kept */
      text_length += text[text_length] == '\\' && text[text_length + 1] ? 2 : 1;
    fprintf(out, "  %-8.*s %.*s\n", type_length, type, text_length, text);
  }
}

/* Prints the object's messages on `out`; used whenever a call leaves any. */
static void print_messages(FILE *out, codr_handle *h) {
  int32_t status = 0, n = 0;
  codr_output_json(&status, h, "ERROR_INFORMATION", 17, NULL, &n);
  if (status != 4 || n <= 0)
    return;
  char *buffer = malloc((size_t)n);
  if (!buffer)
    return;
  codr_output_json(&status, h, "ERROR_INFORMATION", 17, buffer, &n);
  if (status == 0)
    print_message_texts(out, buffer);
  free(buffer);
}

/* Reads the data file into a column-major array: *nrow records of *ncol values each (the number of
 * values on the first record). Returns NULL, with a message, on a ragged or unreadable file. */
static double *read_data(const char *path, int32_t *nrow, int32_t *ncol) {
  long length = 0;
  char *text = read_file(path, &length);
  if (!text)
    return NULL;
  size_t rows = 0, cols = 0, capacity = 0, count = 0;
  double *values = NULL; /* record by record first, transposed at the end */
  int ok = 1;
  for (char *line = strtok(text, "\n"); line && ok; line = strtok(NULL, "\n")) {
    size_t in_line = 0;
    for (char *p = line;;) {
      while (*p == ' ' || *p == '\t' || *p == '\r')
        ++p;
      if (*p == '\0')
        break;
      char *end = p;
      while (*end && *end != ' ' && *end != '\t' && *end != '\r')
        ++end;
      const char saved = *end;
      *end = '\0';
      double v = NAN;
      if (strcmp(p, "NA") != 0) {
        char *stop = NULL;
        v = strtod(p, &stop);
        if (*stop != '\0') {
          fprintf(stderr, "%s, record %zu: \"%s\" is not a number\n", path, rows + 1, p);
          ok = 0;
          break;
        }
      }
      if (count == capacity) {
        capacity = capacity ? 2 * capacity : 256;
        double *grown = realloc(values, capacity * sizeof(double));
        if (!grown) {
          ok = 0;
          break;
        }
        values = grown;
      }
      values[count++] = v;
      ++in_line;
      *end = saved;
      p = end;
    }
    if (!ok || in_line == 0)
      continue;
    if (rows == 0)
      cols = in_line;
    if (in_line != cols) {
      fprintf(stderr, "%s, record %zu: %zu values, the first record has %zu\n", path, rows + 1, in_line,
              cols);
      ok = 0;
    }
    ++rows;
  }
  free(text);
  if (!ok || rows == 0 || rows > INT32_MAX || cols > INT32_MAX) {
    if (ok)
      fprintf(stderr, "%s holds no records\n", path);
    free(values);
    return NULL;
  }
  double *data = malloc(rows * cols * sizeof(double));
  if (data)
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < cols; ++j)
        data[j * rows + i] = values[i * cols + j];
  free(values);
  *nrow = (int32_t)rows;
  *ncol = (int32_t)cols;
  return data;
}

/* The monitor: the fit's progress after each iteration, and the messages it has between them. */
static void monitor(int32_t *status, const char *text, int32_t text_length) {
  (void)text_length;
  if (strstr(text, "\"moninfo_type\": \"trace\""))
    printf("  iteration %2.0f   LogL %14.6f   S2 %12.6g   DF %4.0f\n", json_number(text, "iteration"),
           json_number(text, "logl"), json_number(text, "sigma2"), json_number(text, "df"));
  else
    print_message_texts(stdout, text);
  *status = 0;
}

/* One column of a table: reals, integers (as reals) or text cells. The first call, with no room,
 * answers the size needed. A column the table does not have gives count 0. */
struct column {
  double *reals;
  char **cells;
  char *block;
  int32_t count;
};

/* A real column, or an integer one (integer set) read as reals. */
static struct column fetch_numbers(codr_handle *h, const char *table, const char *tag, int integer) {
  struct column c = {0};
  char id[128];
  snprintf(id, sizeof id, "%s:%s", table, tag);
  const int32_t id_length = (int32_t)strlen(id);
  int32_t status = 0, n = 0;
  if (integer)
    codr_output_integer(&status, h, id, id_length, NULL, &n);
  else
    codr_output_real(&status, h, id, id_length, NULL, &n);
  if (status != 4 || n <= 0)
    return c;
  c.reals = malloc(sizeof(double) * (size_t)n);
  int32_t *values = integer ? malloc(sizeof(int32_t) * (size_t)n) : NULL;
  if (!c.reals || (integer && !values)) {
    free(values);
    return c;
  }
  if (integer)
    codr_output_integer(&status, h, id, id_length, values, &n);
  else
    codr_output_real(&status, h, id, id_length, c.reals, &n);
  if (status == 0) {
    for (int32_t k = 0; integer && k < n; ++k)
      c.reals[k] = values[k];
    c.count = n;
  }
  free(values);
  return c;
}

static struct column fetch_texts(codr_handle *h, const char *table, const char *tag) {
  struct column c = {0};
  char id[128];
  snprintf(id, sizeof id, "%s:%s", table, tag);
  int32_t status = 0, lrv = 0, liv = 0, lcv = 0;
  codr_output_table_data(&status, h, id, (int32_t)strlen(id), NULL, &lrv, NULL, &liv, NULL, &lcv);
  if (status != 4 || lcv <= 0)
    return c;
  c.block = malloc((size_t)lcv + 1);
  if (!c.block)
    return c;
  codr_output_table_data(&status, h, id, (int32_t)strlen(id), NULL, &lrv, NULL, &liv, c.block, &lcv);
  if (status != 0)
    return c;
  c.block[lcv] = '\0';
  int32_t n = 0;
  for (int32_t k = 0; k < lcv; ++k)
    n += c.block[k] == '\0';
  c.cells = malloc(sizeof(char *) * (size_t)(n > 0 ? n : 1));
  if (!c.cells)
    return c;
  char *p = c.block;
  for (int32_t k = 0; k < n; ++k) {
    c.cells[k] = p;
    p += strlen(p) + 1;
  }
  c.count = n;
  return c;
}

static void release(struct column *c) {
  free(c->reals);
  free(c->cells);
  free(c->block);
}

static const char *text_at(const struct column *c, int32_t k) {
  return k < c->count ? c->cells[k] : "";
}
static double real_at(const struct column *c, int32_t k) {
  return k < c->count ? c->reals[k] : NAN;
}

/* A real scalar, or an integer one read as real; NaN when the object has neither. */
static double scalar(codr_handle *h, const char *id) {
  int32_t status = 0, i = 0;
  double v = NAN;
  codr_output_real_scalar(&status, h, id, (int32_t)strlen(id), &v);
  if (status == 0)
    return v;
  codr_output_integer_scalar(&status, h, id, (int32_t)strlen(id), &i);
  return status == 0 ? (double)i : NAN;
}

/* Says so plainly when the fit left no table of that name (nothing is made up in its place). */
static int have_table(const char *table, int32_t rows) {
  if (rows > 0)
    return 1;
  printf("  (this fit has no %s)\n", table);
  return 0;
}

static void print_results(codr_handle *h) {
  struct column label = fetch_texts(h, "TABLE_VARCOMP", "LABEL");
  struct column sigma = fetch_numbers(h, "TABLE_VARCOMP", "SIGMA", 0);
  struct column se = fetch_numbers(h, "TABLE_VARCOMP", "SE", 0);
  printf("\nVariance components\n");
  if (have_table("TABLE_VARCOMP", sigma.count)) {
    printf("  %-24s %14s %14s\n", "Model_Term", "Sigma", "SE");
    for (int32_t k = 0; k < sigma.count; ++k)
      printf("  %-24s %14.6g %14.6g\n", text_at(&label, k), real_at(&sigma, k), real_at(&se, k));
  }
  release(&label);
  release(&sigma);
  release(&se);

  printf("\nREML log-likelihood %.6f   residual variance %.6g   residual DF %.0f\n",
         scalar(h, "SCALAR_LOGLIK"), scalar(h, "SCALAR_SIGMA2"), scalar(h, "SCALAR_DF"));
  /* The trace table holds a row per iteration, as the monitor saw them. */
  struct column trace = fetch_numbers(h, "TABLE_TRACE", "LOGL", 0);
  if (trace.count > 0)
    printf("%d iterations, the last with LogL %.6f\n", trace.count, real_at(&trace, trace.count - 1));
  release(&trace);

  /* The Wald table; DenDF and P-inc are there only when denominator DF were computed. */
  struct column term = fetch_texts(h, "TABLE_WALD", "LABEL");
  struct column numdf = fetch_numbers(h, "TABLE_WALD", "DF", 1);
  struct column dendf = fetch_numbers(h, "TABLE_WALD", "DENDF", 0);
  struct column finc = fetch_numbers(h, "TABLE_WALD", "FINC", 0);
  struct column pinc = fetch_numbers(h, "TABLE_WALD", "PINC", 0);
  printf("\nWald F statistics\n");
  if (have_table("TABLE_WALD", numdf.count)) {
    printf("  %-24s %6s", "Source of Variation", "NumDF");
    if (dendf.count > 0)
      printf(" %9s", "DenDF");
    printf(" %12s", "F-inc");
    if (pinc.count > 0)
      printf(" %10s", "P-inc");
    printf("\n");
    for (int32_t k = 0; k < numdf.count; ++k) {
      printf("  %-24s %6.0f", text_at(&term, k), real_at(&numdf, k));
      if (dendf.count > 0)
        printf(" %9.1f", real_at(&dendf, k));
      printf(" %12.2f", real_at(&finc, k));
      if (pinc.count > 0)
        printf(" %10.4g", real_at(&pinc, k));
      printf("\n");
    }
  }
  release(&term);
  release(&numdf);
  release(&dendf);
  release(&finc);
  release(&pinc);

  struct column sln_term = fetch_texts(h, "TABLE_SLN", "LABEL");
  struct column effect = fetch_numbers(h, "TABLE_SLN", "EFFECT", 0);
  struct column se_effect = fetch_numbers(h, "TABLE_SLN", "SE", 0);
  const int32_t shown = effect.count < 12 ? effect.count : 12;
  printf("\nSolutions");
  if (effect.count > 0)
    printf(" (the first %d of %d)", shown, effect.count);
  printf("\n");
  if (have_table("TABLE_SLN", effect.count)) {
    printf("  %-24s %12s %12s\n", "Model_Term", "Effect", "seEffect");
    for (int32_t k = 0; k < shown; ++k)
      printf("  %-24s %12.4f %12.4f\n", text_at(&sln_term, k), real_at(&effect, k), real_at(&se_effect, k));
  }
  release(&sln_term);
  release(&effect);
  release(&se_effect);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s job.json data.txt\n", argv[0]);
    return 2;
  }
  long length = 0;
  char *job = read_file(argv[1], &length);
  if (!job)
    return 2;
  int32_t nrow = 0, ncol = 0;
  double *data = read_data(argv[2], &nrow, &ncol);
  if (!data) {
    free(job);
    return 2;
  }

  codr_handle h = NULL;
  int32_t status = 0;
  codr_initialise(&status, &h, "ODR", 3);
  if (status != 0) {
    fprintf(stderr, "could not create a model-fit object (status %d)\n", status);
    free(job);
    free(data);
    return 1;
  }
  /* The data set's description is the job's "dataset" member; the object keeps the data array's
   * address, so it stays allocated until codr_cleanup. */
  codr_input_real_2d(&status, &h, job, (int32_t)length, data, nrow, ncol);
  if (status <= 0)
    codr_input_info(&status, &h, job, (int32_t)length);
  if (status <= 0)
    codr_register_function(&status, &h, monitor, "MONITOR_FUNCTION", 16);
  if (status <= 0)
    codr_process(&status, &h, "", 0);
  free(job);
  if (status > 0) {
    fprintf(stderr, "the fit failed (status %d):\n", status);
    print_messages(stderr, &h);
    codr_cleanup(&h);
    free(data);
    return 1;
  }
  if (status < 0) { /* the notes and warnings of a fit that succeeded */
    printf("\nThe fit ended with these notes and warnings (status %d)\n", status);
    print_messages(stdout, &h);
  }
  print_results(&h);
  codr_cleanup(&h);
  free(data);
  return 0;
}
