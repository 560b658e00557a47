/* What the example hosts share: reading a whole file, and printing an object's messages. */
#ifndef ONDREL_EXAMPLE_HOST_COMMON_H
#define ONDREL_EXAMPLE_HOST_COMMON_H

#include <ondrel/codr.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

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

/* Prints the object's messages; used whenever a call leaves any. */
static void print_messages(codr_handle *h) {
  int32_t status = 0, n = 0;
  codr_output_json(&status, h, "ERROR_INFORMATION", 17, NULL, &n);
  if (status != 4 || n <= 0)
    return;
  char *buffer = malloc((size_t)n);
  if (!buffer)
    return;
  codr_output_json(&status, h, "ERROR_INFORMATION", 17, buffer, &n);
  if (status == 0)
    fprintf(stderr, "%s\n", buffer);
  free(buffer);
}

#endif
