"""Runs every ``<name>.onnx`` of a folder on its ``<name>.inputs.npz`` with the onnxruntime
this interpreter has, and writes ``<name>.outputs.npz``; prints the runtime's version and each
model's output names as JSON. Started by tests/onnx_runtimes.py in another release's virtual
environment: it imports nothing but onnxruntime and NumPy."""

import json
import sys
from pathlib import Path

import numpy as np
import onnxruntime

folder = Path(sys.argv[1])
names = {}
for model in sorted(folder.glob("*.onnx")):
    name = model.name[:-len(".onnx")]
    session = onnxruntime.InferenceSession(str(model), providers=["CPUExecutionProvider"])
    with np.load(folder / f"{name}.inputs.npz") as inputs:
        feed = {key: inputs[key] for key in inputs.files}
    outputs = session.run(None, feed)
    keys = [output.name for output in session.get_outputs()]
    # String labels come back as Python objects, which .npz keeps only as text.
    np.savez(folder / f"{name}.outputs.npz",
             **{key: value.astype(str) if value.dtype == object else value
                for key, value in zip(keys, outputs)})
    names[name] = keys
print(json.dumps({"version": onnxruntime.__version__, "outputs": names}))
