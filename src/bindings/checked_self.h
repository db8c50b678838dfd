#pragma once
// Bound methods refuse an object whose native part was never built. A Python subclass whose
// __init__ does not call the base __init__ (or an object made with cls.__new__) has no native
// object behind it: the binding layer hands such a method uninitialised memory.
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace crv_bindings {

// The object behind `self`, or a TypeError in the words of the binding layer's own check. An
// object is built once the binding layer has registered it; uninitialised memory never is.
// Needs the interpreter lock.
template <typename C>
C& built(C* self) {
    const auto& instances = pybind11::detail::get_internals().registered_instances;
    if (self == nullptr || instances.find(static_cast<const void*>(self)) == instances.end()) {
        const auto* type = reinterpret_cast<const PyTypeObject*>(
            pybind11::type::of<std::remove_const_t<C>>().ptr());
        throw pybind11::type_error(std::string(type->tp_name) +
                                   ".__init__() must be called when overriding __init__");
    }
    return *self;
}

// A member function as a bindable callable that checks its object first.
template <typename C, typename R, typename... A>
auto method(R (C::*f)(A...)) {
    return [f](C* self, A... args) -> R { return (built(self).*f)(std::forward<A>(args)...); };
}

template <typename C, typename R, typename... A>
auto method(R (C::*f)(A...) const) {
    return [f](const C* self, A... args) -> R {
        return (built(self).*f)(std::forward<A>(args)...);
    };
}

// The same for a member function that runs without the interpreter lock: the check needs the
// lock, so it comes first.
template <typename C, typename R, typename... A>
auto method_without_gil(R (C::*f)(A...)) {
    return [f](C* self, A... args) -> R {
        C& object = built(self);
        pybind11::gil_scoped_release release;
        return (object.*f)(std::forward<A>(args)...);
    };
}

}  // namespace crv_bindings
