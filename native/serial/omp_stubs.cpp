// The OpenMP run-time calls that the tests make (the library makes none without OpenMP), as a
// serial run time answers them: one thread, settings accepted and ignored. Linked into the tests
// of a build without OpenMP only.

#include <omp.h>

extern "C" {
void omp_set_num_threads(int) {}
int omp_get_max_threads(void) { return 1; }
int omp_get_num_threads(void) { return 1; }
int omp_get_thread_num(void) { return 0; }
int omp_get_thread_limit(void) { return 1; }
}
