# The objects of the shared library, included by Makevars.in (hence Makevars) and Makevars.win,
# which set OBJECTS from it (R looks for an OBJECTS line in the Makevars file itself).
# One line per source file, so that additions from different branches merge without conflict.
# scripts/lint.sh checks that every .cpp under src/ is listed here and every listed object has
# its source.
LIBRARY_OBJECTS = \
  core/threads.o \
  core/pages.o \
  core/poll.o \
  init/registration.o \
  init/interrupts.o \
  init/library_state.o \
  init/models.o \
  init/grid_call.o \
  init/threads.o \
  init/signals.o \
  init/tvvar_call.o \
  random/rng.o \
  particle/quantiles.o \
  particle/history.o \
  particle/pfiltomp.o \
  particle/pftnlomp.o \
  particle/trend_call.o \
  particle/components_call.o \
  linalg/syminv.o \
  linalg/arconv.o \
  tvar/tvaromp.o \
  tvar/tvarfilt.o \
  tvar/tvarsmth.o \
  tvar/tvarcoef.o \
  tvvar/tvvaromp.o \
  tvvar/tvvfilt.o \
  tvvar/tvvsmth.o \
  grid/laws.o \
  grid/model.o \
  grid/trend_grid.o \
  grid/nonlinear_grid.o
