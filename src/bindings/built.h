#pragma once
// Arguments (and a method's self) whose native object must have been built, and native work
// done without the interpreter lock.
//
// A Python subclass whose __init__ does not call the base __init__, or an object made with
// cls.__new__, has no native object behind it; the binding layer would hand a function
// uninitialised memory for it (or fail with an internal cast error). Built<T> and Held<T>
// refuse such an object, with a TypeError, before anything reads it.
#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace crv_bindings {

// A plain pointer to the object (null for None).
template <typename T>
struct Built {
    T* object = nullptr;
};

// Shared ownership of the object (null for None).
template <typename T>
struct Held {
    std::shared_ptr<T> object;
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

// Sleeps until the process exits while the interpreter is finalising; returns at once
// otherwise. For a thread the interpreter is ending by a forced unwind: that unwind must not run
// the destructors above it, which release Python references or take the lock again.
inline void stay_while_finalizing() {
    while (_Py_IsFinalizing()) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs `work` with the interpreter lock released and takes it back afterwards. A daemon thread
// that comes back while the interpreter shuts down must not touch it again: the interpreter
// ends such a thread with a forced unwind from within the lock's acquisition, and taking the
// lock in a destructor (as a scope guard does) or twice would abort the process. So a thread
// that finds the interpreter finalising, by a failure of `work` or by the forced unwind, stays
// here, asleep, until the process exits.
template <typename Work>
decltype(auto) without_gil(Work&& work) {
    PyThreadState* saved = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            PyEval_RestoreThread(saved);
        } else {
            decltype(auto) result = work();
            PyEval_RestoreThread(saved);
            return result;
        }
    } catch (...) {
        stay_while_finalizing();
        PyEval_RestoreThread(saved);
        throw;
    }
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
        return without_gil([&]() -> R { return (object.*f)(std::forward<A>(args)...); });
    };
}

}  // namespace crv_bindings

namespace pybind11::detail {

// Shared by both casters: whether `source` is an instance of Class at all, and a TypeError
// when it is one whose native object was never built. Must run before the generic load, which
// would allocate a value for an unbuilt object.
template <typename Class>
bool is_built_instance(handle source) {
    if (!isinstance<Class>(source)) return false;
    // The instance's own bound class (the first, for a class bound once) names the call.
    values_and_holders parts(reinterpret_cast<instance*>(source.ptr()));
    const value_and_holder part = *parts.begin();  // a copy: the iterator holds it
    if (!part.holder_constructed())
        throw type_error(std::string(part.type->type->tp_name) +
                         ".__init__() must be called when overriding __init__");
    return true;
}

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
        if (!is_built_instance<Class>(source)) return false;
        make_caster<Class> object;
        if (!object.load(source, convert)) return false;
        value.object = cast_op<Class*>(object);
        return true;
    }

    crv_bindings::Built<T> value;
    template <typename U>
    using cast_op_type = crv_bindings::Built<T>;
    operator crv_bindings::Built<T>() { return value; }
};

template <typename T>
struct type_caster<crv_bindings::Held<T>> {
    static constexpr auto name = make_caster<T>::name;

    bool load(handle source, bool convert) {
        if (source.is_none()) {
            value.object = nullptr;
            return true;
        }
        if (!is_built_instance<T>(source)) return false;
        make_caster<std::shared_ptr<T>> holder;
        if (!holder.load(source, convert)) return false;
        value.object = cast_op<std::shared_ptr<T>>(holder);
        return true;
    }

    crv_bindings::Held<T> value;
    template <typename U>
    using cast_op_type = crv_bindings::Held<T>;
    operator crv_bindings::Held<T>() { return value; }
};

}  // namespace pybind11::detail
