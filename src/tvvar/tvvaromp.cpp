// placeholder: to be written
#include "init/routines.h"
extern "C" void tvvaromp(const double*, const int*, const int*, const double*, const int*,
                         const double*, double*, double*, double*, int*, double*, double*, double*,
                         double*, double* loglik, double*) {
  *loglik = 0.0 / 0.0;
}
