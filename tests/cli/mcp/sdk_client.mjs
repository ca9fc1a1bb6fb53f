// Drives the built `qb mcp` with the official MCP SDK's client over stdio, so the SDK checks
// every answer against its own schemas (a malformed one rejects the call). Prints one JSON line:
// {"server", "instructions", "tools", "tools_after_off", "calls": [{"name", "isError",
// "text"}], "unknown": {"code", "message"}}.
//
// Environment: QB (the built program), QB_NODE_MODULES (the npm packages folder), and the data
// folder variables passed on to the server.
import path from 'node:path';
import net from 'node:net';
import { execFileSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';

const sdk = (file) =>
  import(pathToFileURL(path.join(process.env.QB_NODE_MODULES, '@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { CallToolResultSchema } = await sdk('types.js');

// A stand-in desktop app on live.sock that shows every notification.
const app = net.createServer((socket) => {
  socket.on('error', () => {});
  socket.once('data', () => socket.end('{"ok":true}\n'));
});
await new Promise((resolve) => app.listen(path.join(process.env.QUILLBARROW_HOME, 'live.sock'), resolve));

const env = { ...process.env, CLAUDE_CODE_SESSION_ID: 'interop-session' };
const transport = new StdioClientTransport({ command: process.env.QB, args: ['mcp'], env, stderr: 'inherit' });
const client = new Client({ name: 'qb-interop', version: '1.0.0' });
await client.connect(transport);

const summary = {
  server: client.getServerVersion(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools.map((t) => t.name),
  calls: [],
};

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args }, CallToolResultSchema);
  const entry = { name, isError: result.isError, text: result.content.map((c) => c.text).join('') };
  summary.calls.push(entry);
  return result;
}

const created = await call('create_goal', { title: 'Interop goal', description: 'checked by the SDK' });
const goal = created.structuredContent.goal.id;
await call('create_goal', { title: '   ' });
await call('list_goals', { include_done: true });
await call('get_next_task', { goal_id: goal, count: 3 });
await call('get_next_task', { count: 0 });
await call('get_task', { task_id: 'nosuch' });
await call('set_task_status', { task_id: 'nosuch', status: 'done' });
await call('complete_task', { task_id: 'nosuch', result: 'maybe' });
await call('add_pattern', { trigger: 'testing the interop', guidance: 'use the SDK client' });
await call('search_patterns', { query: 'testing the interop', limit: 2 });
await call('notify_user', { message: 'done' });
await call('notify_user', { title: 'no message' });
await call('memory_record', { text: 'The interop suite runs the SDK client', kind: 'worked' });
await call('memory_record', { text: 'x', space: 'Team' });
await call('memory_search', { query: 'interop suite', limit: 3 });
await call('memory_search', { query: 'interop suite', limit: 0 });
await call('prior_work', { query: 'how does the interop suite run' });
await call('prior_work', {});
if (process.env.QB_SIDE) {
  await call('run_web_test', { url: process.env.QB_PAGES, side_path: process.env.QB_SIDE, visual: false });
}
await call('run_web_test', { shared_browser: true, target: 'headless' });
await call('library_list', {});
await call('library_search', { query: 'anything' });
await call('library_read', { collection: 'none' });
await call('remote_browser', { action: 'info' });

try {
  await client.callTool({ name: 'no_such_tool', arguments: {} });
  summary.unknown = null;
} catch (e) {
  summary.unknown = { code: e.code, message: e.message };
}

// Switched off while the server runs: the next list leaves the goal tools out.
execFileSync(process.env.QB, ['agent', 'off', 'goals'], { env: process.env, stdio: 'ignore' });
summary.tools_after_off = (await client.listTools()).tools.map((t) => t.name);
await call('list_goals', {});

await client.close();
app.close();
console.log(JSON.stringify(summary));
