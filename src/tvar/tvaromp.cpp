// placeholder: to be written
#include "init/routines.h"
extern "C" void tvaromp(const double*, const int*, const int*, const int*, const int*, const int*,
                        const int*, const int*, const double*, const double*, double*, double*,
                        double* loglik, double*, double*, double*) {
  *loglik = 0.0 / 0.0;
}
