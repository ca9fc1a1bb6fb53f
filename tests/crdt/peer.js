// A document peer driven over stdin/stdout, one JSON command per line, one JSON answer per
// line ({"ok": result} or {"error": text}). Used by the crdt tests to check our library
// against the reference npm package.
'use strict';
const path = require('path');
const readline = require('readline');
const A = require(path.join(process.env.QB_NODE_MODULES, '@automerge/automerge'));

let doc = A.init();
let sync = A.initSyncState();

const hex = (u8) => Buffer.from(u8).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));

function toValue(t) {
  switch (t[0]) {
    case 'null': return null;
    case 'bool': return t[1];
    case 'int': return Number(t[1]);
    case 'uint': return new A.Uint(Number(t[1]));
    case 'f64': return t[1];
    case 'str': return new A.ImmutableString(t[1]);
    case 'bytes': return unhex(t[1]);
    case 'ts': return new Date(Number(t[1]));
    default: throw new Error('unknown value tag ' + t[0]);
  }
}

function dumpValue(v) {
  if (v === null) return ['null'];
  if (typeof v === 'boolean') return ['bool', v];
  if (typeof v === 'bigint') return ['uint', v.toString()];
  if (typeof v === 'number') {
    if (Number.isInteger(v)) return ['int', String(v)];
    const b = Buffer.alloc(8);
    b.writeDoubleLE(v);
    return ['f64', b.toString('hex')];
  }
  if (A.isImmutableString(v)) return ['str', v.val];
  if (v instanceof Uint8Array) return ['bytes', hex(v)];
  if (v instanceof Date) return ['ts', String(v.getTime())];
  if (typeof v === 'object') {
    const out = {};
    const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    for (const k of keys) out[k] = dumpValue(v[k]);
    return out;
  }
  throw new Error('value outside the map subset: ' + typeof v);
}

function walk(root, p) {
  let o = root;
  for (const k of p) o = o[k];
  return o;
}

function run(cmd) {
  switch (cmd[0]) {
    case 'init': doc = cmd[1] ? A.init({ actor: cmd[1] }) : A.init(); return null;
    case 'actor': doc = A.clone(doc, { actor: cmd[1] }); return null;
    case 'load': doc = A.load(unhex(cmd[1])); return null;
    case 'load_incremental': doc = A.loadIncremental(doc, unhex(cmd[1])); return null;
    case 'save': return hex(A.save(doc));
    case 'changes': return A.getAllChanges(doc).map(hex);
    case 'change':
      doc = A.change(doc, cmd[1], (d) => {
        for (const op of cmd[2]) {
          const parent = walk(d, op[1].slice(0, -1));
          const key = op[1][op[1].length - 1];
          if (op[0] === 'put') parent[key] = toValue(op[2]);
          else if (op[0] === 'map') parent[key] = {};
          else if (op[0] === 'del') delete parent[key];
          else throw new Error('unknown op ' + op[0]);
        }
      });
      return null;
    case 'dump': return dumpValue(doc);
    case 'heads': return A.getHeads(doc);
    case 'conflicts': {
      const c = A.getConflicts(walk(doc, cmd[1]), cmd[2]) || {};
      return Object.keys(c).sort();
    }
    case 'reset': sync = A.initSyncState(); return null;
    case 'gen': {
      const [s, msg] = A.generateSyncMessage(doc, sync);
      sync = s;
      return msg ? hex(msg) : null;
    }
    case 'recv': {
      const [d, s] = A.receiveSyncMessage(doc, sync, unhex(cmd[1]));
      doc = d;
      sync = s;
      return null;
    }
    default: throw new Error('unknown command ' + cmd[0]);
  }
}

const rl = readline.createInterface({ input: process.stdin, terminal: false });
rl.on('line', (line) => {
  let answer;
  try {
    answer = { ok: run(JSON.parse(line)) };
  } catch (e) {
    answer = { error: String(e && e.message ? e.message : e) };
  }
  if (answer.ok === undefined) answer.ok = null;
  process.stdout.write(JSON.stringify(answer) + '\n');
});
