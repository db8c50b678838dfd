#pragma once
// Arguments (and a method's self) whose native object must have been built. A Python subclass
// whose __init__ does not call the base __init__, or an object made with cls.__new__, has no
// native object behind it; the binding layer would hand a function uninitialised memory for
// it. Built<T> refuses such an object before anything reads it.
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace crv_bindings {

template <typename T>
struct Built {
    T* object = nullptr;  // null for None
};

// The object, refusing None.
template <typename T>
T& built(const Built<T>& argument) {
    if (argument.object == nullptr) {
        const auto* type = reinterpret_cast<const PyTypeObject*>(
            pybind11::type::of<std::remove_const_t<T>>().ptr());
        throw pybind11::type_error(std::string("expected a ") + type->tp_name + ", got None");
    }
    return *argument.object;
}

// A member function as a bindable callable whose self is checked first.
template <typename C, typename R, typename... A>
auto method(R (C::*f)(A...)) {
    return [f](Built<C> self, A... args) -> R {
        return (built(self).*f)(std::forward<A>(args)...);
    };
}

template <typename C, typename R, typename... A>
auto method(R (C::*f)(A...) const) {
    return [f](Built<const C> self, A... args) -> R {
        return (built(self).*f)(std::forward<A>(args)...);
    };
}

// The same for a member function that runs without the interpreter lock.
template <typename C, typename R, typename... A>
auto method_without_gil(R (C::*f)(A...)) {
    return [f](Built<C> self, A... args) -> R {
        C& object = built(self);
        pybind11::gil_scoped_release release;
        return (object.*f)(std::forward<A>(args)...);
    };
}

}  // namespace crv_bindings

namespace pybind11::detail {

template <typename T>
struct type_caster<crv_bindings::Built<T>> {
    using Class = std::remove_const_t<T>;
    // Shown in signatures as the class itself.
    static constexpr auto name = make_caster<Class>::name;

    bool load(handle source, bool convert) {
        if (source.is_none()) {
            value.object = nullptr;
            return true;
        }
        if (!isinstance<Class>(source)) return false;
        // The check must come before the generic load, which would allocate a value for an
        // unbuilt object.
        // The instance's own bound class (the first, for a class bound once) names the call.
        values_and_holders parts(reinterpret_cast<instance*>(source.ptr()));
        const value_and_holder& part = *parts.begin();
        if (!part.holder_constructed())
            throw type_error(std::string(part.type->type->tp_name) +
                             ".__init__() must be called when overriding __init__");
        make_caster<Class> object;
        if (!object.load(source, convert)) return false;
        value.object = cast_op<Class*>(object);
        return true;
    }

    static handle cast(const crv_bindings::Built<T>&, return_value_policy, handle) = delete;

    crv_bindings::Built<T> value;
    template <typename U>
    using cast_op_type = crv_bindings::Built<T>;
    operator crv_bindings::Built<T>() { return value; }
};

}  // namespace pybind11::detail
