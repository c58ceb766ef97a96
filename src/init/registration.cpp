#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "init/routines.h"

// Argument types are left unchecked (null type lists): R checks only the number of arguments.
static const R_FortranMethodDef fortran_routines[] = {
    {"pfiltomp", reinterpret_cast<DL_FUNC>(&pfiltomp), 16, nullptr},
    {"pftnlomp", reinterpret_cast<DL_FUNC>(&pftnlomp), 11, nullptr},
    {"tvvaromp", reinterpret_cast<DL_FUNC>(&tvvaromp), 16, nullptr},
    {"tvaromp", reinterpret_cast<DL_FUNC>(&tvaromp), 16, nullptr},
    {nullptr, nullptr, 0, nullptr}};

extern "C" attribute_visible void R_init_Quavlen(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, nullptr, fortran_routines, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
