// `qb mcp` against the reference memory server (@modelcontextprotocol/server-memory), both driven
// by the same MCP SDK client over stdio, the sides alternated run by run:
//   start: spawn until connect() resolves (initialize done), median of 30 runs;
//   round trips: 2,000 pings, and 2,000 small reads (get_task on a store of 1,000 tasks against
//   open_nodes on a graph of 1,000 entities), median and p99;
//   resident memory of each server after the run.
//
//   node bench/cli/mcp_vs_memory_server.mjs [path/to/qb] [start runs] [round trips]
// Defaults: build/release/qb when built, else build/dev/qb; 30; 2000. Needs sqlite3.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const modules = path.join(root, 'node_modules');
const sdk = (file) => import(pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const release = path.join(root, 'build/release/qb');
const qb = path.resolve(process.argv[2] || (fs.existsSync(release) ? release : path.join(root, 'build/dev/qb')));
const startRuns = Number(process.argv[3] || 30);
const trips = Number(process.argv[4] || 2000);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-mcp-bench-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// qb: a store of one goal with 1,000 tasks of two criteria each, the agent features as shipped.
const qbEnv = { ...process.env, QUILLBARROW_HOME: path.join(work, 'qb'), HOME: path.join(work, 'home') };
fs.mkdirSync(qbEnv.HOME, { recursive: true });
execFileSync(qb, ['list'], { env: qbEnv, cwd: work, stdio: 'ignore' });
execFileSync('sqlite3', [path.join(qbEnv.QUILLBARROW_HOME, 'quillbarrow.db')], {
  input: `BEGIN;
INSERT INTO goals (id, title, description, status, created_at, updated_at, languages)
  VALUES ('gbench', 'bench goal', '', 'planned', '2026-01-02 00:00:00+00:00', '2026-01-02 00:00:00+00:00', '');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO tasks (id, goal_id, title, description, status, position, estimate_minutes, created_at, updated_at)
  SELECT printf('t%04d', i), 'gbench', printf('Task number %d', i), printf('Do part %d and check it.', i),
         'todo', i, 15, '2026-01-02 00:00:00+00:00', '2026-01-02 00:00:00+00:00' FROM n;
INSERT INTO criteria (task_id, position, text, met) SELECT id, 0, 'it works', NULL FROM tasks;
INSERT INTO criteria (task_id, position, text, met) SELECT id, 1, 'it is tested', NULL FROM tasks;
COMMIT;
`,
});

// The reference: its graph file holding 1,000 entities with one observation each.
const memoryEnv = { ...process.env, MEMORY_FILE_PATH: path.join(work, 'memory.jsonl') };
const memoryServer = path.join(modules, '@modelcontextprotocol/server-memory/dist/index.js');

const sides = {
  qb: { command: qb, args: ['mcp'], env: qbEnv, cwd: work,
        read: (i) => ({ name: 'get_task', arguments: { task_id: `t${String(i % 1000).padStart(4, '0')}` } }) },
  reference: { command: process.execPath, args: [memoryServer], env: memoryEnv, cwd: work,
               read: (i) => ({ name: 'open_nodes', arguments: { names: [`entity${i % 1000}`] } }) },
};

async function connect(side) {
  const transport = new StdioClientTransport({ command: side.command, args: side.args, env: side.env, cwd: side.cwd,
                                               stderr: 'ignore' });
  const client = new Client({ name: 'qb-bench', version: '1.0.0' });
  const t0 = performance.now();
  await client.connect(transport);
  return { client, transport, ms: performance.now() - t0 };
}

{
  const { client } = await connect(sides.reference);
  for (let b = 0; b < 1000; b += 100) {
    const entities = [];
    for (let i = b; i < b + 100; i++)
      entities.push({ name: `entity${i}`, entityType: 'task', observations: [`Do part ${i} and check it.`] });
    await client.callTool({ name: 'create_entities', arguments: { entities } });
  }
  await client.close();
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const summary = (xs) => ({ median: quantile(xs, 0.5), p99: quantile(xs, 0.99), p10: quantile(xs, 0.1),
                           p90: quantile(xs, 0.9) });
const fmt = (x) => `${x.toFixed(3)} ms`;
const order = (run) => (run % 2 ? ['reference', 'qb'] : ['qb', 'reference']);

// Start: a fresh process each run, the first side alternating.
const starts = { qb: [], reference: [] };
for (let run = 0; run < startRuns; run++) {
  for (const name of order(run)) {
    const { client, ms } = await connect(sides[name]);
    starts[name].push(ms);
    await client.close();
  }
}

// Round trips on one long-lived server each, alternating call by call.
const live = { qb: await connect(sides.qb), reference: await connect(sides.reference) };
const pings = { qb: [], reference: [] };
const reads = { qb: [], reference: [] };
for (let i = 0; i < trips; i++) {
  for (const name of order(i)) {
    const t0 = performance.now();
    await live[name].client.ping();
    pings[name].push(performance.now() - t0);
  }
}
for (let i = 0; i < trips; i++) {
  for (const name of order(i)) {
    const t0 = performance.now();
    const result = await live[name].client.callTool(sides[name].read(i));
    reads[name].push(performance.now() - t0);
    if (result.isError) throw new Error(`${name} read failed: ${JSON.stringify(result.content)}`);
  }
}
const rss = (transport) => {
  try {
    const status = fs.readFileSync(`/proc/${transport.pid}/status`, 'utf8');
    return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  } catch {
    return null;
  }
};
const memory = { qb: rss(live.qb.transport), reference: rss(live.reference.transport) };
await live.qb.client.close();
await live.reference.client.close();

console.log(`qb: ${qb}`);
for (const [label, data, goal] of [['start', starts, 0.5], ['ping', pings, 0.8], ['small read', reads, 0.8]]) {
  const a = summary(data.qb);
  const b = summary(data.reference);
  console.log(`${label} (${data.qb.length} each): qb median ${fmt(a.median)} p99 ${fmt(a.p99)} ` +
              `(p10-p90 ${fmt(a.p10)}-${fmt(a.p90)}); reference median ${fmt(b.median)} p99 ${fmt(b.p99)} ` +
              `(p10-p90 ${fmt(b.p10)}-${fmt(b.p90)}); ratio median ${(a.median / b.median).toFixed(2)}x ` +
              `p99 ${(a.p99 / b.p99).toFixed(2)}x (goal <= ${goal}x)`);
}
console.log(`resident memory after the run: qb ${memory.qb} KiB, reference ${memory.reference} KiB`);
