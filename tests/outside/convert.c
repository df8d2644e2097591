/* convert.c - a program of someone else's that uses the installed library:
 * convert SOURCE DESTINATION, in memory, through depthos_convert. */
#include <depthos.h>
#include <stdio.h>
#include <stdlib.h>

static int tofile(void *context, const unsigned char *bytes, size_t count) {
  return fwrite(bytes, 1, count, (FILE *)context) == count ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  FILE *in = fopen(argv[1], "rb");
  if (in == NULL) return 2;
  static unsigned char source[1 << 24];
  const size_t size = fread(source, 1, sizeof source, in);
  fclose(in);
  FILE *out = fopen(argv[2], "wb");
  if (out == NULL) return 2;
  char message[200];
  const int status = depthos_convert(source, size, tofile, out, message, sizeof message);
  if (fclose(out) != 0) return 2;
  if (status != 0) fprintf(stderr, "%s\n", message);
  return status;
}
