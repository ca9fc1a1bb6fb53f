#!/usr/bin/env python3
"""PyTorch side of the embedder benchmark (run by bench_core's BM_RatioToTorch).

    embed_torch.py WEIGHTS CONFIG IDS_JSON CORES

A BERT encoder written with torch.nn from the configuration, loaded with the same safetensors
weights (16-bit floats widened to 32), run in 32-bit floats on the CPU on the same token ids:
each batch padded to its longest text with an attention mask, then mean pooling and
normalisation. Prints sentences per second for batch 1 and batch 32 on 1 thread and on CORES
threads, and the largest difference from the vectors the C++ side passed in, as JSON.
Needs Debian's python3-torch and python3-numpy (benchmark machines only).
"""
import json
import math
import struct
import sys
import time

import numpy as np
import torch
from torch import nn
import torch.nn.functional as F


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + n])
    out = {}
    for name, info in header.items():
        if name == "__metadata__" or info["dtype"] != "F16":
            continue
        b, e = info["data_offsets"]
        a = np.frombuffer(data[8 + n + b : 8 + n + e], dtype="<f2").astype(np.float32).reshape(info["shape"])
        out[name] = torch.from_numpy(a.copy())
    return out


class Layer(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        H, I = cfg["hidden_size"], cfg["intermediate_size"]
        self.heads = cfg["num_attention_heads"]
        self.query, self.key, self.value = nn.Linear(H, H), nn.Linear(H, H), nn.Linear(H, H)
        self.attn_out = nn.Linear(H, H)
        self.attn_norm = nn.LayerNorm(H, eps=cfg["layer_norm_eps"])
        self.inter = nn.Linear(H, I)
        self.out = nn.Linear(I, H)
        self.out_norm = nn.LayerNorm(H, eps=cfg["layer_norm_eps"])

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
        self.word = nn.Embedding(cfg["vocab_size"], H)
        self.position = nn.Embedding(cfg["max_position_embeddings"], H)
        self.token_type = nn.Embedding(cfg["type_vocab_size"], H)
        self.norm = nn.LayerNorm(H, eps=cfg["layer_norm_eps"])
        self.layers = nn.ModuleList([Layer(cfg) for _ in range(cfg["num_hidden_layers"])])

    def load(self, w, prefix=""):
        p = prefix + "embeddings."
        with torch.no_grad():
            self.word.weight.copy_(w[p + "word_embeddings.weight"])
            self.position.weight.copy_(w[p + "position_embeddings.weight"])
            self.token_type.weight.copy_(w[p + "token_type_embeddings.weight"])
            self.norm.weight.copy_(w[p + "LayerNorm.weight"])
            self.norm.bias.copy_(w[p + "LayerNorm.bias"])
            for i, layer in enumerate(self.layers):
                q = prefix + "encoder.layer.%d." % i
                pairs = [(layer.query, "attention.self.query"), (layer.key, "attention.self.key"),
                         (layer.value, "attention.self.value"), (layer.attn_out, "attention.output.dense"),
                         (layer.attn_norm, "attention.output.LayerNorm"), (layer.inter, "intermediate.dense"),
                         (layer.out, "output.dense"), (layer.out_norm, "output.LayerNorm")]
                for module, name in pairs:
                    module.weight.copy_(w[q + name + ".weight"])
                    module.bias.copy_(w[q + name + ".bias"])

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


def main():
    weights, config, ids_path, cores = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(config) as f:
        cfg = json.load(f)
    with open(ids_path) as f:
        inputs = json.load(f)
    model = Bert(cfg).eval()
    model.load(read_safetensors(weights))
    out = {}
    with torch.inference_mode():
        for size in ("1", "32"):
            for threads, label in ((1, "1t"), (cores, "all")):
                torch.set_num_threads(threads)
                out["b%s_%s" % (size, label)] = rate(model, inputs[size])
        if "vectors32" in inputs:
            got = model(*batch(inputs["32"])).numpy()
            out["max_abs_diff"] = float(np.abs(got - np.array(inputs["vectors32"], dtype=np.float32)).max())
    print(json.dumps(out))


if __name__ == "__main__":
    main()
