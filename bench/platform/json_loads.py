#!/usr/bin/env python3
"""Python side of the JSON reading benchmark (run by bench_platform's BM_ReadMillionValues).

    json_loads.py FILE

Reads FILE as UTF-8 text, parses it once with json.loads to warm the allocator, then times one
more json.loads of the same text (only the parse) and prints the milliseconds it took.
"""
import json
import sys
import time

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
json.loads(text)
t0 = time.perf_counter()
value = json.loads(text)
elapsed = time.perf_counter() - t0
assert isinstance(value, list)
print(f"{elapsed * 1000:.3f}")
