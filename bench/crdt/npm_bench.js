// The npm side of the crdt benchmark: builds the same 10,000-row document as
// bench_crdt.cpp, writes its saved bytes to argv[2] and prints "ready"; then, for each line
// "save", "load" or "sync" on its standard input, runs that once and prints its milliseconds.
// One process for the whole run, as the library's users keep theirs: its code stays compiled.
'use strict';
const path = require('path');
const fs = require('fs');
const A = require(path.join(process.env.QB_NODE_MODULES || 'node_modules', '@automerge/automerge'));

const ROWS = 10000;
const S = (s) => new A.ImmutableString(s);

function build() {
  let doc = A.init({ actor: '0102030405060708090a0b0c0d0e0f10' });
  doc = A.change(doc, { time: 0 }, (d) => { d.goals = {}; d.tasks = {}; });
  for (let start = 0; start < ROWS; start += 1000) {
    doc = A.change(doc, { time: 1 + start }, (d) => {
      for (let i = start; i < start + 1000; i++) {
        const id = 'task-' + String(i).padStart(6, '0');
        d.tasks[id] = {
          id: S(id),
          goal_id: S('goal-' + (i % 50)),
          title: S('Task number ' + i + ' of the benchmark'),
          description: S('Do the thing number ' + i + ', then check that it worked and note it'),
          status: S(i % 3 === 0 ? 'done' : 'open'),
          priority: i % 5,
          created_at: S('2026-01-01T00:00:' + String(i % 60).padStart(2, '0') + 'Z'),
          estimate: (i % 7) + 0.5,
          notes: null,
        };
      }
    });
  }
  return doc;
}

function syncFromEmpty(bytes) {
  let a = A.load(bytes);
  let b = A.init();
  let sa = A.initSyncState();
  let sb = A.initSyncState();
  for (let round = 0; round < 100; round++) {
    const [sa2, ma] = A.generateSyncMessage(a, sa);
    sa = sa2;
    if (ma) [b, sb] = A.receiveSyncMessage(b, sb, ma);
    const [sb2, mb] = A.generateSyncMessage(b, sb);
    sb = sb2;
    if (mb) [a, sa] = A.receiveSyncMessage(a, sa, mb);
    if (!ma && !mb) break;
  }
  if (A.getHeads(a).join() !== A.getHeads(b).join()) throw new Error('sync did not converge');
}

const doc = build();
const bytes = A.save(doc);
if (process.argv[2]) fs.writeFileSync(process.argv[2], bytes);
const loaded = A.load(bytes);
const runs = {
  save: () => A.save(loaded),
  load: () => A.load(bytes),
  sync: () => syncFromEmpty(bytes),
};
process.stdout.write('ready\n');
require('readline').createInterface({ input: process.stdin }).on('line', (line) => {
  const run = runs[line.trim()];
  if (!run) throw new Error('unknown run: ' + line);
  const t0 = process.hrtime.bigint();
  run();
  process.stdout.write(String(Number(process.hrtime.bigint() - t0) / 1e6) + '\n');
});
