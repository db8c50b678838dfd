#pragma once
#include <pybind11/pybind11.h>

// Registration in a fixed order; each function registers its rows of the module's table.
void register_core(pybind11::module_& m);        // set_seed, Tensor, Op, Tape, Layer, Module, DataLoader
void register_losses(pybind11::module_& m);      // Loss, MSELoss, SoftmaxCrossEntropyLoss, Regularizer, L2Regularizer
void register_optimizers(pybind11::module_& m);  // Optimizer, SGD, Adam, Scheduler, StepLR
void register_layers(pybind11::module_& m);      // DenseLayer ... Conv2dLayer
void register_jit(pybind11::module_& m);         // JITGraph

// The binders of crv_core's layer units (src/layers/), called by register_layers in this order.
void bind_dense(pybind11::module_& m);
void bind_relu(pybind11::module_& m);
void bind_leaky_relu(pybind11::module_& m);
void bind_dropout(pybind11::module_& m);
void bind_batchnorm1d(pybind11::module_& m);
void bind_conv2d(pybind11::module_& m);
