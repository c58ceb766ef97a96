// placeholder: to be written
#include "init/routines.h"
extern "C" void pftnlomp(const double*, const int*, const int*, const int*, const double*,
                         const double*, const double*, const double*, const int*, double*,
                         double* loglik) {
  *loglik = 0.0 / 0.0;
}
