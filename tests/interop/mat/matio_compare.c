/* MAT files through libmatio (Debian libmatio-dev), for the v7.3 interop test:
 *   matio_compare A B       every variable of A against the variable of that name in B, as
 *                           libmatio reads them: class, logical and complex flags, dimensions,
 *                           data (cells element by element, structs field by field); one line
 *                           per difference, exit status 1 when there is any
 *   matio_compare --make F  writes F as a v7.3 file with libmatio: variables of the kinds a read
 *                           and a rewrite keep unchanged (matrices, columns, N-D arrays, 1x1,
 *                           complex, char rows, structs of these) */
#include <matio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A running count of reported differences across all variables and nesting levels. main turns it
   into the exit status. */
static int differences = 0;

/* compare returns through this call, so the first mismatch at a level stops every deeper check of
   that element. */
static void differ(const char *at, const char *what) {
  printf("%s: %s\n", at, what);
  ++differences;
}

/* Multiplies all dimensions together. For example, dims {2,3,4} give 24, any zero dimension gives
   0, and rank 0 gives 1. */
static size_t count_of(const matvar_t *v) {
  size_t n = 1;
  for (int i = 0; i < v->rank; ++i) n *= v->dims[i];
  return n;
}

static int is_char(const matvar_t *v) { return v->class_type == MAT_C_CHAR; }

/* Class, flags and dimensions are checked first, and the function returns at the first mismatch.
   Once the dimensions agree, n from count_of(a) holds for b too. Cells and structs recurse with
   paths such as name{1} or name(0).field, and every other class is compared as raw bytes. */
static void compare(const matvar_t *a, const matvar_t *b, const char *at) {
  if (a->class_type != b->class_type) return differ(at, "class");
  if (a->isLogical != b->isLogical) return differ(at, "logical flag");
  if (a->isComplex != b->isComplex) return differ(at, "complex flag");
  if (a->rank != b->rank || memcmp(a->dims, b->dims, sizeof(size_t) * (size_t)a->rank) != 0)
    return differ(at, "dimensions");
  const size_t n = count_of(a);
  /* snprintf truncates very deep paths to this buffer rather than writing past it. */
  char inner[512];
  if (a->class_type == MAT_C_CELL) {
    for (size_t i = 0; i < n; ++i) {
      snprintf(inner, sizeof inner, "%s{%zu}", at, i);
      matvar_t *x = Mat_VarGetCell((matvar_t *)a, (int)i), *y = Mat_VarGetCell((matvar_t *)b, (int)i);
      if (!x || !y) {
        differ(inner, "missing cell");
        continue;
      }
      compare(x, y, inner);
    }
    return;
  }
  if (a->class_type == MAT_C_STRUCT) {
    const unsigned nf = Mat_VarGetNumberOfFields((matvar_t *)a);
    /* Field names come from a only. With equal field counts, a field that b lacks by name is
       reported as "missing field" once per element. */
    if (nf != Mat_VarGetNumberOfFields((matvar_t *)b)) return differ(at, "number of fields");
    char *const *fa = Mat_VarGetStructFieldnames(a);
    /* Every field of every element is visited, so a 1x2 struct with 3 fields gives six nested
       comparisons. */
    for (size_t e = 0; e < n; ++e)
      for (unsigned f = 0; f < nf; ++f) {
        snprintf(inner, sizeof inner, "%s(%zu).%s", at, e, fa[f]);
        matvar_t *x = Mat_VarGetStructFieldByName((matvar_t *)a, fa[f], e);
        matvar_t *y = Mat_VarGetStructFieldByName((matvar_t *)b, fa[f], e);
        if (!x || !y) {
          differ(inner, "missing field");
          continue;
        }
        compare(x, y, inner);
      }
    return;
  }
  /* An empty array has no data left to compare once class, flags and dimensions match. */
  if (n == 0) return;
  /* Char data is compared by its 16-bit units (MAT_T_UINT16 and MAT_T_UTF16 alike). */
  if (!is_char(a) && a->data_type != b->data_type) return differ(at, "data type");
  /* The byte count is n times the width of a's data type; for example, 6 doubles give 48 bytes.
     Outside char, equal data types were required just above, so b has the same width. */
  const size_t width = (size_t)Mat_SizeOf(a->data_type), bytes = n * width;
  /* For char, only the unit width must match. A UTF-16 file against a uint16 file passes, while
     8-bit against 16-bit units is reported. */
  if (is_char(a) && (size_t)Mat_SizeOf(b->data_type) != width) return differ(at, "char unit width");
  if (a->isComplex) {
    /* Complex data sits in separate real and imaginary buffers, and each is compared over the same
       byte count. */
    const mat_complex_split_t *x = a->data, *y = b->data;
    if (memcmp(x->Re, y->Re, bytes) != 0 || memcmp(x->Im, y->Im, bytes) != 0) differ(at, "values");
    return;
  }
  if (!a->data || !b->data || memcmp(a->data, b->data, bytes) != 0) differ(at, "values");
}

static int make(const char *path) {
  mat_t *mat = Mat_CreateVer(path, NULL, MAT_FT_MAT73);
  if (!mat) return 1;
  size_t d23[2] = {2, 3}, d11[2] = {1, 1}, d41[2] = {4, 1}, d15[2] = {1, 5}, d234[3] = {2, 3, 4};
  /* The values include 1e300 and, below, UINT64 max and negative int16 values, so extremes are
     checked as well as layout. */
  double m[6] = {1, 2, 3, 4, 5, 6}, k = 0.25, col[4] = {1.5, -2, 0, 1e300};
  int16_t cube[24];
  for (int i = 0; i < 24; ++i) cube[i] = (int16_t)(i - 12);
  float f[4] = {0.5f, 1, 2, 3};
  uint64_t u[4] = {0, 1, 2, 18446744073709551615ULL};
  char s[] = "hello";
  double re[6] = {1, -2, 3, 0, 5, 6}, im[6] = {0.5, 0, -1, 2, 0, 1e-3};
  mat_complex_split_t z = {re, im};
  matvar_t *vars[9];
  vars[0] = Mat_VarCreate("m", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d23, m, 0);
  vars[1] = Mat_VarCreate("k", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d11, &k, 0);
  vars[2] = Mat_VarCreate("col", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d41, col, 0);
  vars[3] = Mat_VarCreate("cube", MAT_C_INT16, MAT_T_INT16, 3, d234, cube, 0);
  vars[4] = Mat_VarCreate("f", MAT_C_SINGLE, MAT_T_SINGLE, 2, d41, f, 0);
  vars[5] = Mat_VarCreate("u", MAT_C_UINT64, MAT_T_UINT64, 2, d41, u, 0);
  /* "hello" fills the 1x5 dimensions exactly; the terminating NUL lies outside the 5 elements. */
  vars[6] = Mat_VarCreate("s", MAT_C_CHAR, MAT_T_UINT8, 2, d15, s, 0);
  const char *fields[2] = {"a", "cube"};
  /* A 1x1 struct with fields a and cube. Its field values are created unnamed and attached by name
     to element 0. */
  vars[7] = Mat_VarCreateStruct("st", 2, d11, fields, 2);
  double a = 7;
  Mat_VarSetStructFieldByName(vars[7], "a", 0, Mat_VarCreate(NULL, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d11, &a, 0));
  Mat_VarSetStructFieldByName(vars[7], "cube", 0,
                              Mat_VarCreate(NULL, MAT_C_INT16, MAT_T_INT16, 3, d234, cube, 0));
  /* A complex 2x3 variable built from split real and imaginary arrays, flagged with MAT_F_COMPLEX. */
  vars[8] = Mat_VarCreate("z", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d23, &z, MAT_F_COMPLEX);
  int rc = 0;
  /* All nine variables are written with zlib compression and freed. One failed write sets status
     1, but the remaining variables are still written. */
  for (int i = 0; i < 9; ++i) {
    if (Mat_VarWrite(mat, vars[i], MAT_COMPRESSION_ZLIB) != 0) rc = 1;
    Mat_VarFree(vars[i]);
  }
  Mat_Close(mat);
  return rc;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--make") == 0) return make(argv[2]);
  if (argc != 3) {
    fprintf(stderr, "usage: matio_compare A B | --make FILE\n");
    return 2;
  }
  mat_t *ma = Mat_Open(argv[1], MAT_ACC_RDONLY), *mb = Mat_Open(argv[2], MAT_ACC_RDONLY);
  if (!ma || !mb) {
    fprintf(stderr, "libmatio cannot open %s\n", ma ? argv[2] : argv[1]);
    return 2;
  }
  matvar_t *a;
  int seen = 0;
  /* Walks A in file order and looks up each variable in B by name, so variables that exist only in
     B are never reported. */
  while ((a = Mat_VarReadNext(ma)) != NULL) {
    ++seen;
    matvar_t *b = Mat_VarRead(mb, a->name);
    if (!b)
      differ(a->name, "missing or unreadable in the second file");
    else
      compare(a, b, a->name);
    Mat_VarFree(b);
    Mat_VarFree(a);
  }
  Mat_Close(ma);
  Mat_Close(mb);
  /* An empty or unreadable A would otherwise pass with zero differences, so it counts as one
     difference. */
  if (seen == 0) differ(argv[1], "no variables read");
  printf("%d variables compared, %d differences\n", seen, differences);
  return differences ? 1 : 0;
}
