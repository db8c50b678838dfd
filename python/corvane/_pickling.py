"""Pickling of layers and models. Engine objects do not pickle, so corvane's carry their own state.

A layer pickles as its class, its settings (``get_config``) and the values of its tensors. A
module pickles as its class and the arguments its ``__init__`` was called with (a
``Sequential``'s are its layers; they must pickle), plus the layers registered after
``__init__``: pickle keeps each layer once, so one used at two places stays one. Both carry the values of every named tensor (batch-norm
running statistics too) and the module's other attributes (classes, loss, ``history_``, ...).

Unpickling builds the object again, which draws initial weights from the engine's shared
generator like any construction, and then writes the saved values over every tensor: the copy
predicts bit for bit like the original. The same path serves ``copy.deepcopy`` and ``joblib``,
and is what sends models to other processes and machines.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

import crv_core

from . import _native

if TYPE_CHECKING:
    from ._module import Module

# Attributes rebuilt by __init__ itself (the registered layers and what refers to them).
_REBUILT = frozenset({"_corvane_children", "_layers", "_corvane_init_arguments", "_corvane_init_children",
                      "_corvane_gate"})
# Attributes that do not travel: functions a fit was given (a lambda does not pickle).
_NOT_PICKLED = frozenset({"_corvane_custom_metrics"})


def _holds_layer(value: object) -> bool:
    if isinstance(value, crv_core.Layer):
        return True
    return isinstance(value, (list, tuple)) and any(isinstance(v, crv_core.Layer) for v in value)


def tensor_values(module: crv_core.Module) -> dict[str, NDArray[np.float32]]:
    """Copies of every named tensor of `module`."""
    return {name: tensor.data.copy() for name, tensor in module.named_parameters().items()}


def write_tensor_values(module: crv_core.Module, values: dict[str, NDArray[np.float32]],
                        what: str) -> None:
    """Writes `values` over the named tensors of `module`, which must match them exactly."""
    tensors = module.named_parameters()
    shapes = {name: tuple(t.data.shape) for name, t in tensors.items()}
    saved = {name: tuple(np.shape(v)) for name, v in values.items()}
    if shapes != saved:
        raise ValueError(f"the pickled {what} does not match the one its class builds now "
                         f"(tensors {sorted(saved.items())} saved, {sorted(shapes.items())} "
                         f"built): was the class changed since it was pickled?")
    for name, tensor in tensors.items():
        tensor.data[...] = values[name]


def _layer_tensors(layer: crv_core.Layer) -> crv_core.Module:
    # A bare layer names its tensors only through a module (batch normalisation's running
    # statistics are not among its parameters()); a throwaway module holding it lends them.
    holder = crv_core.Module()
    holder.register_module("layer", layer)
    return holder


def reduce_layer(layer: crv_core.Layer, config: dict[str, Any]) -> tuple[Any, ...]:
    values = {name.removeprefix("layer."): value
              for name, value in tensor_values(_layer_tensors(layer)).items()}
    return _rebuild_layer, (type(layer), config, values)


def _rebuild_layer(cls: type[crv_core.Layer], config: dict[str, Any],
                   values: dict[str, NDArray[np.float32]]) -> crv_core.Layer:
    layer = cls(**config)
    if values:
        write_tensor_values(_layer_tensors(layer), {f"layer.{k}": v for k, v in values.items()},
                            f"{cls.__name__} layer")
    return layer


def reduce_module(module: Module) -> tuple[Any, ...]:
    state = vars(module)
    children: dict[str, crv_core.Layer] = state["_corvane_children"]
    attributes = {key: value for key, value in state.items()
                  if key not in _REBUILT and key not in _NOT_PICKLED and not _holds_layer(value)}
    values = tensor_values(module)
    built_by_init = state.get("_corvane_init_children", 0)
    later = [(name, layer, state.get(name) is layer)
             for name, layer in list(children.items())[built_by_init:]]
    # Rebuilt by __init__ from its arguments (a Sequential's are its layers), each pickled once:
    # a layer used at two places, in one chain or across nested ones, stays one layer.
    args, kwargs = state.get("_corvane_init_arguments", ((), {}))
    return _rebuild_module, (type(module), args, kwargs, later, values, attributes)


def _size_open_layers(module: Module, values: dict[str, NDArray[np.float32]],
                      attributes: dict[str, Any]) -> None:
    """Layers that took their sizes from the module's first batch (``Dense(64)``) come back
    from ``__init__`` open: one forward over a zero sample of the input the module was given
    (or, inside another module, called on) sizes them as that batch did."""
    shapes = {name: tuple(t.data.shape) for name, t in module.named_parameters().items()}
    if all(shapes.get(name) == np.shape(value) for name, value in values.items()):
        return
    image = attributes.get("_corvane_input_image")
    width = math.prod(image) if image is not None else attributes.get("_corvane_input_features")
    if not width and attributes.get("_corvane_called_on") is not None:
        width, image = attributes["_corvane_called_on"]
    if width:  # otherwise write_tensor_values names what differs
        _native.predict(module, np.zeros((1, width), np.float32), image)


def _restore(module: Module, later: list[tuple[str, crv_core.Layer, bool]],
             values: dict[str, NDArray[np.float32]], attributes: dict[str, Any]) -> None:
    for name, layer, as_attribute in later:
        if as_attribute:
            setattr(module, name, layer)
        else:
            module.register_module(name, layer)
    _size_open_layers(module, values, attributes)
    write_tensor_values(module, values, type(module).__name__)
    for key, value in attributes.items():
        object.__setattr__(module, key, value)


def _rebuild_module(cls: type[Module], args: tuple[Any, ...], kwargs: dict[str, Any],
                    later: list[tuple[str, crv_core.Layer, bool]],
                    values: dict[str, NDArray[np.float32]], attributes: dict[str, Any]) -> Module:
    module = cls(*args, **kwargs)
    _restore(module, later, values, attributes)
    return module
