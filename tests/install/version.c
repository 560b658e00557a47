/* Prints major.minor.patch as the installed library reports them under VERSION_INFORMATION. */
#include <ondrel/codr.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Searches for the first occurrence of name, then skips the quote, colon and spaces before the
   number; gives -1 when name is absent and 0 when no digits follow. */
static long member(const char *json, const char *name) {
  const char *p = strstr(json, name);
  if (!p)
    return -1;
  p += strlen(name);
  while (*p == '"' || *p == ':' || *p == ' ')
    ++p;
  return strtol(p, NULL, 10);
}

int main(void) {
  codr_handle h = NULL;
  int32_t status = 0, n = 0;
  codr_initialise(&status, &h, "AINV", 4);
  /* Called without a buffer to learn the length n, then again to fill that room. */
  codr_output_json(&status, &h, "VERSION_INFORMATION", 19, NULL, &n);
  char *json = n > 0 ? malloc((size_t)n) : NULL;
  if (json)
    codr_output_json(&status, &h, "VERSION_INFORMATION", 19, json, &n);
  codr_cleanup(&h);
  if (!json || status != 0)
    return 1;
  printf("%ld.%ld.%ld\n", member(json, "\"major"), member(json, "\"minor"), member(json, "\"patch"));
  free(json);
  return 0;
}
