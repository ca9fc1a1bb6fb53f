#!/usr/bin/env python3
"""PyTorch side of the embedder benchmark (run by bench_core's BM_RatioToTorch).

    embed_torch.py WEIGHTS CONFIG IDS_JSON CORES [SWEEP]

A BERT encoder written with torch.nn from the configuration, its parameters allocated without
initialisation and filled straight from the same safetensors weights (16-bit floats widened to
32 as they are copied in), run in 32-bit floats on the CPU on the same token ids:
each batch padded to its longest text with an attention mask, then mean pooling and
normalisation. Prints sentences per second for batch 1 and batch 32 on 1 thread, on CORES threads
and on each thread count of SWEEP (comma-separated, default 1,2,4,8 and CORES), the best of the
sweep with its thread count, the largest difference from the vectors the C++ side passed in, and
which BLAS library and kernel it ran with how many threads in each case (threadpoolctl), as JSON. Needs Debian's
python3-torch, python3-numpy and python3-threadpoolctl (bench/setup installs them).

Refuses to run, with the reason on standard error, rather than time a PyTorch that would not be
at its best: without threadpoolctl; on a serial BLAS, or one threaded apart from PyTorch's own
OpenMP pool (bench/setup unpacks OpenBLAS built on OpenMP, so there is one pool of threads); or
when the BLAS does not run the threads asked for.
"""
import json
import math
import os
import struct
import sys
import time

import numpy as np
import torch
from torch import nn
import torch.nn.functional as F

try:
    from threadpoolctl import threadpool_info, threadpool_limits
except ImportError:
    sys.exit("python3-threadpoolctl is not installed: run bench/setup")


class SafeTensors:
    """The file read once; each tensor is widened from 16-bit floats straight into the
    parameter that holds it (no intermediate copy)."""

    def __init__(self, path):
        # Read into a writable buffer: PyTorch warns about tensors over read-only memory.
        with open(path, "rb") as f:
            self.data = bytearray(os.fstat(f.fileno()).st_size)
            f.readinto(self.data)
        (n,) = struct.unpack("<Q", self.data[:8])
        self.header = json.loads(self.data[8 : 8 + n])
        self.base = 8 + n

    def __contains__(self, name):
        return name in self.header

    def copy_into(self, name, target):
        info = self.header[name]
        if info["dtype"] != "F16":
            raise ValueError("%s is %s, not F16" % (name, info["dtype"]))
        b, e = info["data_offsets"]
        src = np.frombuffer(self.data, dtype="<f2", count=(e - b) // 2, offset=self.base + b)
        target.copy_(torch.from_numpy(src).view(target.shape))


def bare(cls, *args, **kwargs):
    """A module whose parameters are allocated but never initialised: the weights come next."""
    return torch.nn.utils.skip_init(cls, *args, **kwargs)


class Layer(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        H, I = cfg["hidden_size"], cfg["intermediate_size"]
        self.heads = cfg["num_attention_heads"]
        self.query, self.key, self.value = bare(nn.Linear, H, H), bare(nn.Linear, H, H), bare(nn.Linear, H, H)
        self.attn_out = bare(nn.Linear, H, H)
        self.attn_norm = bare(nn.LayerNorm, H, eps=cfg["layer_norm_eps"])
        self.inter = bare(nn.Linear, H, I)
        self.out = bare(nn.Linear, I, H)
        self.out_norm = bare(nn.LayerNorm, H, eps=cfg["layer_norm_eps"])

    def forward(self, x, bias):
        b, n, H = x.shape
        dh = H // self.heads
        split = lambda t: t.view(b, n, self.heads, dh).transpose(1, 2)
        q, k, v = split(self.query(x)), split(self.key(x)), split(self.value(x))
        scores = q @ k.transpose(-1, -2) / math.sqrt(dh) + bias
        ctx = (scores.softmax(-1) @ v).transpose(1, 2).reshape(b, n, H)
        x = self.attn_norm(self.attn_out(ctx) + x)
        return self.out_norm(self.out(F.gelu(self.inter(x))) + x)


class Bert(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        H = cfg["hidden_size"]
        self.word = bare(nn.Embedding, cfg["vocab_size"], H)
        self.position = bare(nn.Embedding, cfg["max_position_embeddings"], H)
        self.token_type = bare(nn.Embedding, cfg["type_vocab_size"], H)
        self.norm = bare(nn.LayerNorm, H, eps=cfg["layer_norm_eps"])
        self.layers = nn.ModuleList([Layer(cfg) for _ in range(cfg["num_hidden_layers"])])

    def load(self, w, prefix=""):
        p = prefix + "embeddings."
        with torch.no_grad():
            w.copy_into(p + "word_embeddings.weight", self.word.weight)
            w.copy_into(p + "position_embeddings.weight", self.position.weight)
            w.copy_into(p + "token_type_embeddings.weight", self.token_type.weight)
            w.copy_into(p + "LayerNorm.weight", self.norm.weight)
            w.copy_into(p + "LayerNorm.bias", self.norm.bias)
            for i, layer in enumerate(self.layers):
                q = prefix + "encoder.layer.%d." % i
                pairs = [(layer.query, "attention.self.query"), (layer.key, "attention.self.key"),
                         (layer.value, "attention.self.value"), (layer.attn_out, "attention.output.dense"),
                         (layer.attn_norm, "attention.output.LayerNorm"), (layer.inter, "intermediate.dense"),
                         (layer.out, "output.dense"), (layer.out_norm, "output.LayerNorm")]
                for module, name in pairs:
                    w.copy_into(q + name + ".weight", module.weight)
                    w.copy_into(q + name + ".bias", module.bias)

    def forward(self, ids, mask):
        n = ids.shape[1]
        x = self.word(ids) + self.position(torch.arange(n).unsqueeze(0)) + self.token_type(torch.zeros_like(ids))
        x = self.norm(x)
        bias = (1.0 - mask[:, None, None, :].float()) * torch.finfo(torch.float32).min
        for layer in self.layers:
            x = layer(x, bias)
        m = mask.unsqueeze(-1).float()
        mean = (x * m).sum(1) / m.sum(1)
        return mean / mean.norm(dim=1, keepdim=True)


def batch(rows):
    n = max(len(r) for r in rows)
    ids = torch.zeros((len(rows), n), dtype=torch.long)
    mask = torch.zeros((len(rows), n), dtype=torch.long)
    for i, r in enumerate(rows):
        ids[i, : len(r)] = torch.tensor(r)
        mask[i, : len(r)] = 1
    return ids, mask


def rate(model, rows, seconds=2.0):
    ids, mask = batch(rows)
    model(ids, mask)
    count, start = 0, time.perf_counter()
    while True:
        model(ids, mask)
        count += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds and count >= 3:
            return count * len(rows) / elapsed


def blas_pools():
    """The BLAS and OpenMP thread pools loaded in this process: library, kernel, threads."""
    keys = ("user_api", "internal_api", "filepath", "version", "architecture", "threading_layer", "num_threads")
    return [{k: i.get(k) for k in keys} for i in threadpool_info()]


def checked_pools(threads):
    """The pools, once it is sure that PyTorch's matrix products run with `threads` threads on
    one BLAS that shares PyTorch's single OpenMP runtime; exits otherwise."""
    pools = blas_pools()
    blas = [p for p in pools if p["user_api"] == "blas"]
    openmp = [p for p in pools if p["user_api"] == "openmp"]
    if len(blas) != 1:
        sys.exit("PyTorch should load one BLAS, not %s" % json.dumps(blas))
    if blas[0]["threading_layer"] in (None, "disabled"):
        sys.exit("PyTorch runs a serial BLAS (%s): run bench/setup" % blas[0]["filepath"])
    if blas[0]["threading_layer"] != "openmp" or len(openmp) != 1:
        sys.exit("PyTorch's BLAS threads apart from its OpenMP pool (%s): run bench/setup" % json.dumps(pools))
    if blas[0]["num_threads"] != threads:
        sys.exit("PyTorch's BLAS runs %s threads, not %d" % (blas[0]["num_threads"], threads))
    return pools


def main():
    weights, config, ids_path, cores = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    sweep = sorted({int(t) for t in sys.argv[5].split(",")} if len(sys.argv) > 5 else {1, 2, 4, 8, cores})
    sweep = [t for t in sweep if 1 <= t <= cores]
    with open(config) as f:
        cfg = json.load(f)
    with open(ids_path) as f:
        inputs = json.load(f)
    model = Bert(cfg).eval()
    model.load(SafeTensors(weights))
    out = {"blas": {}, "env": {k: os.environ.get(k) for k in ("OMP_WAIT_POLICY", "OMP_NUM_THREADS")}}
    with torch.inference_mode():
        for size in ("1", "32"):
            rates = {}
            for threads in sweep:
                # PyTorch's own threads and its BLAS's threads set together, as a user tunes them:
                # a threaded BLAS left at every core under each of PyTorch's threads only fights
                # itself.
                torch.set_num_threads(threads)
                with threadpool_limits(limits=threads, user_api="blas"):
                    out["blas"]["t%d" % threads] = checked_pools(threads)
                    rates[threads] = rate(model, inputs[size])
                out["b%s_t%d" % (size, threads)] = rates[threads]
            out["b%s_1t" % size] = rates[1]
            out["b%s_all" % size] = rates[cores]
            best = max(rates, key=rates.get)
            out["b%s_best" % size] = rates[best]
            out["b%s_best_threads" % size] = best
        if "vectors32" in inputs:
            got = model(*batch(inputs["32"])).numpy()
            out["max_abs_diff"] = float(np.abs(got - np.array(inputs["vectors32"], dtype=np.float32)).max())
    print(json.dumps(out))


if __name__ == "__main__":
    main()
