// crv_core's layers, in their registration order; each unit (src/layers/) binds its own.
#include "bindings/registration.h"

void register_layers(pybind11::module_& m) {
    bind_dense(m);
    bind_relu(m);
    bind_leaky_relu(m);
    bind_dropout(m);
    bind_batchnorm1d(m);
    bind_conv2d(m);
}
