// The crv_core extension module: a door into the engine library (src/bindings/entry_points.h).
#include "bindings/entry_points.h"

PyMODINIT_FUNC PyInit_crv_core() { return crv_engine_init_crv_core(); }
