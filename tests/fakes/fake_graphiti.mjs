// The graph memory server for tests: a streamable-HTTP MCP server on the official SDK with the
// six Graphiti tools over episodes kept in memory (add_memory, search_memory_facts, search_nodes,
// get_episodes, delete_episode, get_status), in JSON or event-stream reply mode, with scripted
// raw replies in front of it.
//
//   node fake_graphiti.mjs json|sse
// Control routes (plain HTTP on the same port):
//   POST /control/script  [{"method": M, "status": N, "body": TEXT, "headers": {...}, "stall_ms": N}, ...]
//       the next request whose JSON-RPC method is M gets this raw reply instead (used once each;
//       a reply without a status only stalls and is then answered normally);
//   POST /control/episodes  [{"uuid", "name", "group_id", "created_at"}, ...]  adds episodes;
//   POST /control/hide  {"hide": true}  makes add_memory accept episodes without storing them;
//   GET  /control/state  {"episodes": [...], "requests": [{"method", "session", "id"}...]}.
// The port is printed on the first line of standard output.
import http from 'node:http';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { pathToFileURL } from 'node:url';

const modules = process.env.QB_NODE_MODULES || process.env.NODE_PATH;
const sdk = (file) =>
  import(pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Server } = await sdk('server/index.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { CallToolRequestSchema, ListToolsRequestSchema } = await sdk('types.js');

const mode = process.argv[2] || 'json';
const episodes = [];
const script = [];
const requests = [];
let hide = false;
let clock = Date.parse('2026-01-01T00:00:00Z');

const tools = ['add_memory', 'search_memory_facts', 'search_nodes', 'get_episodes', 'delete_episode', 'get_status'];

function inGroups(groups) {
  return (e) => !groups || groups.length === 0 || groups.includes(e.group_id);
}

function runTool(name, args) {
  switch (name) {
    case 'add_memory': {
      clock += 1000;
      if (!hide) {
        episodes.push({uuid: randomUUID(), name: args.name, group_id: args.group_id || 'private',
                       created_at: new Date(clock).toISOString(), body: args.episode_body});
      }
      return {message: `Episode '${args.name}' queued for processing`};
    }
    case 'search_memory_facts': {
      const words = String(args.query || '').toLowerCase().split(/\W+/).filter((w) => w.length > 2);
      const facts = episodes.filter(inGroups(args.group_ids))
          .filter((e) => words.some((w) => (e.body || '').toLowerCase().includes(w)))
          .slice(0, args.max_facts || 10)
          .map((e) => ({uuid: e.uuid, fact: e.body, group_id: e.group_id}));
      return {message: 'Facts retrieved successfully', facts};
    }
    case 'search_nodes':
      return {message: 'Nodes retrieved successfully', nodes: []};
    case 'get_episodes': {
      const list = episodes.filter(inGroups(args.group_ids)).slice(-(args.max_episodes || 10));
      return {message: 'Episodes retrieved successfully',
              episodes: list.map(({uuid, name, group_id, created_at}) => ({uuid, name, group_id, created_at}))};
    }
    case 'delete_episode': {
      const at = episodes.findIndex((e) => e.uuid === args.uuid);
      if (at < 0) return {error: `Episode ${args.uuid} not found`};
      episodes.splice(at, 1);
      return {message: `Episode ${args.uuid} deleted successfully`};
    }
    case 'get_status':
      return {status: 'ok', message: 'Graphiti MCP server is running and connected to the database'};
  }
  return {error: `unknown tool ${name}`};
}

function newServer() {
  const server = new Server({name: 'Graphiti Agent Memory', version: '1.0.0'}, {capabilities: {tools: {}}});
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: tools.map((name) => ({name, inputSchema: {type: 'object'}})),
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const value = runTool(request.params.name, request.params.arguments || {});
    return {content: [{type: 'text', text: JSON.stringify(value)}], structuredContent: {result: value},
            isError: false};
  });
  return server;
}

const transports = new Map();

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function reply(res, status, value) {
  res.writeHead(status, {'content-type': 'application/json'});
  res.end(JSON.stringify(value));
}

const server = http.createServer(async (req, res) => {
  const text = await readBody(req);
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/control/script') { script.push(...JSON.parse(text)); return reply(res, 200, {}); }
  if (url.pathname === '/control/episodes') { episodes.push(...JSON.parse(text)); return reply(res, 200, {}); }
  if (url.pathname === '/control/hide') { hide = JSON.parse(text).hide; return reply(res, 200, {}); }
  if (url.pathname === '/control/state') return reply(res, 200, {episodes, requests});
  let message = null;
  try { message = JSON.parse(text); } catch { return reply(res, 400, {error: 'not json'}); }
  const sessionHeader = req.headers['mcp-session-id'];
  requests.push({method: message.method, session: sessionHeader || null, id: message.id ?? null,
                 accept: req.headers['accept'] || null, version: req.headers['mcp-protocol-version'] || null,
                 agent: req.headers['user-agent'] || null});
  const at = script.findIndex((s) => s.method === message.method);
  if (at >= 0) {
    const s = script.splice(at, 1)[0];
    if (s.stall_ms) await new Promise((r) => setTimeout(r, s.stall_ms));
    if (s.status !== undefined) {
      res.writeHead(s.status, s.headers || {});
      return res.end(s.body || '');
    }
  }
  try {
    let transport = sessionHeader ? transports.get(sessionHeader) : undefined;
    if (!transport) {
      if (message.method !== 'initialize') return reply(res, 404, {error: 'session not found'});
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: mode === 'json',
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, message);
  } catch (e) {
    reply(res, 500, {error: String(e)});
  }
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
setTimeout(() => process.exit(0), 300 * 1000).unref();
