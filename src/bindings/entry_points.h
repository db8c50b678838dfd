#pragma once
// What the engine library exports: one initialiser per extension module. The modules themselves
// (src/modules/) only forward to these, so every class, function and translator is registered by
// the engine library.
#include <Python.h>

#define CRV_ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

// crv_core: the engine's own surface.
CRV_ENGINE_EXPORT PyObject* crv_engine_init_crv_core();
// corvane._native: the package's native vocabulary and services, built on the same engine.
CRV_ENGINE_EXPORT PyObject* crv_engine_init_native();
