// corvane._native.Generator: a generator of its own for one run (a seeded fit's shuffles and
// dropout masks), made the calling thread's for the span of a `with` block, so that what other
// threads draw meanwhile cannot change the run.
#include <pybind11/pybind11.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "bindings/native_units.h"
#include "runtime/random.h"

namespace py = pybind11;

namespace {

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(std::make_shared<std::mt19937>(seed)) {}

    // Dropped inside its block (entered by hand, never left): the scope is closed only where
    // that is the thread's innermost; elsewhere the thread keeps drawing from this generator,
    // which it owns a share of, until the scope below it closes.
    ~Generator() {
        if (scope_ && (owner_ != std::this_thread::get_id() ||
                       tarvic::runtime::thread_generator() != rng_.get()))
            static_cast<void>(scope_.release());
    }
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    // Between runs only: a scope's draws are in progress on its thread.
    void seed(std::uint32_t value) {
        refuse_if_open("seeded");
        rng_->seed(value);
    }

    void enter() {
        refuse_if_open("entered again");
        scope_ = std::make_unique<tarvic::runtime::GeneratorScope>(rng_);
        owner_ = std::this_thread::get_id();
    }

    void exit() {
        if (!scope_) throw std::runtime_error("Generator: not entered");
        if (owner_ != std::this_thread::get_id())
            throw std::runtime_error("Generator: leave it on the thread that entered it");
        if (tarvic::runtime::thread_generator() != rng_.get())
            throw std::runtime_error(
                "Generator: generators entered after this one are still open; leave them first");
        scope_.reset();
    }

private:
    void refuse_if_open(const char* what) const {
        if (scope_) throw std::runtime_error(std::string("Generator: in use; it cannot be ") + what +
                                             " before its with-block ends");
    }

    std::shared_ptr<std::mt19937> rng_;
    std::unique_ptr<tarvic::runtime::GeneratorScope> scope_;
    std::thread::id owner_;
};

void bind_random(py::module_& m) {
    py::class_<Generator>(m, "Generator",
                          "A generator of the engine's random numbers (shuffling, dropout masks, "
                          "initialisation) of its own: inside `with generator:` the calling thread "
                          "draws from it instead of the shared one that crv_core.set_seed seeds.")
        .def(py::init<std::uint32_t>(), py::arg("seed"))
        .def("seed", &Generator::seed, py::arg("value"),
             "Restarts the sequence as a fresh generator with this seed would.")
        .def("__enter__", [](Generator& g) -> Generator& { g.enter(); return g; },
             py::return_value_policy::reference)
        .def("__exit__", [](Generator& g, const py::args&) { g.exit(); });
}

}  // namespace

CRV_NATIVE_UNIT(random, bind_random);
