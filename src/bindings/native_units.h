#pragma once
// corvane._native is a list of units: every file that adds a layer, loss, optimizer or service to
// the package ends by registering its binder with CRV_NATIVE_UNIT, so an addition touches no list.
// Units are bound in name order (a fixed order, whatever the link order), after crv_core, whose
// classes are their bases.
#include <pybind11/pybind11.h>

namespace crv_bindings {

using UnitBinder = void (*)(pybind11::module_&);

// Registers `bind` at load time (a static object per unit).
struct NativeUnit {
    NativeUnit(const char* name, UnitBinder bind);
};

// Calls every registered binder on the package's module.
void bind_native_units(pybind11::module_& m);

}  // namespace crv_bindings

#define CRV_NATIVE_UNIT(name, binder) \
    static const ::crv_bindings::NativeUnit crv_native_unit_##name(#name, binder)
