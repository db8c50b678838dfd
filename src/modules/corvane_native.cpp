// corvane._native: the package's own extension module, a door into the same engine library as
// crv_core (src/bindings/entry_points.h).
#include "bindings/entry_points.h"

PyMODINIT_FUNC PyInit__native() { return crv_engine_init_native(); }
