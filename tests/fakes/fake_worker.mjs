// The memory worker service on loopback, for tests: the "/v1/" routes with a bearer token per
// member and team, and the storage behind it served on the same port through signed URLs
// (uploads, downloads, HEAD, S3 ListObjects pages with continuation tokens). Objects live in
// memory. Every request is logged as one JSON line; replies can be scripted per route.
//
//   node fake_worker.mjs CONFIG.json
// CONFIG: {"members": {TOKEN: {"user", "team", "role", "added_by", "added_at"}}, "log": PATH, "page_size": N,
//          "script": {ROUTE: [{"status", "body", "json", "stall_ms"}, ...]}, "max_seconds": N}
// ROUTE is a worker path ("/v1/put") or "storage:PUT", "storage:GET", "storage:HEAD",
// "storage:LIST". A scripted reply is used once; "json" is sent as the JSON body.
// Admins add members (a fresh token, replacing one the user had) and remove them (their tokens
// stop working); "/v1/team/members" lists the caller's team.
// POST /control/script with the same {ROUTE: [...]} object adds replies while running.
// The port is printed on the first line of standard output.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const members = config.members || {};
const secret = crypto.randomBytes(16).toString('hex');
const objects = new Map();  // key -> {bytes, modified}
const script = {};
let port = 0;
let clock = Date.parse('2026-01-01T00:00:00Z');

function addScript(more) {
  for (const [route, replies] of Object.entries(more || {})) (script[route] ||= []).push(...replies);
}
addScript(config.script);

function log(entry) {
  if (config.log) fs.appendFileSync(config.log, JSON.stringify(entry) + '\n');
}
function sign(text) { return crypto.createHmac('sha256', secret).update(text).digest('hex'); }
function signedUrl(path, params) {
  const query = new URLSearchParams(params);
  query.set('sig', sign(path + '?' + new URLSearchParams(params).toString()));
  return `http://127.0.0.1:${port}${path}?${query.toString()}`;
}
function checkSigned(url) {
  const params = new URLSearchParams(url.search);
  const sig = params.get('sig');
  params.delete('sig');
  return sig === sign(url.pathname + '?' + params.toString());
}
function xml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

async function scripted(route, res) {
  const replies = script[route];
  if (!replies || replies.length === 0) return false;
  const reply = replies.shift();
  if (reply.stall_ms) await new Promise((r) => setTimeout(r, reply.stall_ms));
  if (reply.status === undefined) return false;  // a stall alone, then the normal answer
  const body = reply.json !== undefined ? JSON.stringify(reply.json) : (reply.body || '');
  res.writeHead(reply.status, {'content-type': reply.json !== undefined ? 'application/json' : 'text/plain'});
  res.end(body);
  return true;
}

function json(res, status, value) {
  res.writeHead(status, {'content-type': 'application/json'});
  res.end(JSON.stringify(value));
}

// The team's library lies under "team/{team}/library/": blobs and chunk indexes by name,
// collection versions under their collection.
function teamKey(member, input) {
  const library = `team/${member.team}/library/`;
  if (input.kind === 'blob') return `${library}blobs/${input.name}`;
  if (input.kind === 'index') return `${library}index/${input.name}`;
  if (input.kind === 'collection') return `${library}collections/${input.collection}/${input.name}`;
  return `team/${member.team}/${input.kind}/${member.user}/${input.name}`;
}
// Drops every token of `user` in `team`; whether there was one.
function removeMember(team, user) {
  let found = false;
  for (const [token, m] of Object.entries(members)) {
    if (m.team === team && m.user === user) {
      delete members[token];
      found = true;
    }
  }
  return found;
}
function mayRead(member, key) {
  return key.startsWith(`team/${member.team}/`);
}

async function worker(req, res, url, body) {
  const auth = req.headers['authorization'] || '';
  const member = auth.startsWith('Bearer ') ? members[auth.slice(7)] : undefined;
  if (await scripted(url.pathname, res)) return;
  if (!member) return json(res, 401, {error: 'bad token'});
  let input = null;
  if (body.length) {
    try { input = JSON.parse(body); } catch { return json(res, 400, {error: 'not json'}); }
  }
  const path = url.pathname;
  if (path === '/v1/whoami' && req.method === 'GET') return json(res, 200, member);
  if (path === '/v1/team/members' && req.method === 'GET') {
    const list = Object.values(members).filter((m) => m.team === member.team);
    return json(res, 200, {members: list.map((m) => ({user: m.user, role: m.role, added_by: m.added_by || '',
                                                      added_at: m.added_at || ''}))});
  }
  if (path.startsWith('/v1/team/members') && member.role !== 'admin') return json(res, 403, {error: 'admins only'});
  if (path === '/v1/team/members' && req.method === 'POST') {
    // A new token for the user; one they already had stops working.
    const replaced = removeMember(member.team, input.user);
    const token = 'tok-' + crypto.randomBytes(12).toString('hex');
    clock += 1000;
    members[token] = {user: input.user, team: member.team, role: input.role, added_by: member.user,
                      added_at: new Date(clock).toISOString()};
    return json(res, 200, {user: input.user, role: input.role, token, replaced});
  }
  if (path.startsWith('/v1/team/members/') && req.method === 'DELETE') {
    const user = decodeURIComponent(path.slice('/v1/team/members/'.length));
    if (!removeMember(member.team, user)) return json(res, 404, {error: 'no such member'});
    return json(res, 200, {removed: user});
  }
  if (req.method !== 'POST') return json(res, 404, {error: 'no route'});
  if (path === '/v1/put') {
    const key = teamKey(member, input);
    return json(res, 200, {key, url: signedUrl('/s3/' + key, {op: 'put'}),
                           headers: {'If-None-Match': '*', 'content-LENGTH': '1'}});
  }
  if (path === '/v1/get') {
    const urls = {};
    for (const key of input.keys) {
      if (mayRead(member, key)) urls[key] = signedUrl('/s3/' + key, {op: input.method === 'HEAD' ? 'head' : 'get'});
    }
    return json(res, 200, {urls});
  }
  if (path === '/v1/list') {
    const prefix = input.area === 'library' ? `team/${member.team}/library/` : `team/${member.team}/`;
    const params = {prefix};
    if (input.continuation_token) params.token = input.continuation_token;
    return json(res, 200, {url: signedUrl('/s3list', params)});
  }
  return json(res, 404, {error: 'no route'});
}

async function storage(req, res, url, body) {
  if (!checkSigned(url)) return json(res, 403, {error: 'bad signature'});
  if (url.pathname === '/s3list') {
    if (await scripted('storage:LIST', res)) return;
    const prefix = url.searchParams.get('prefix');
    const after = url.searchParams.get('token') || '';
    const keys = [...objects.keys()].filter((k) => k.startsWith(prefix) && k > after).sort();
    const size = config.page_size || 1000;
    const page = keys.slice(0, size);
    const truncated = keys.length > size;
    let text = '<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>memory</Name>';
    text += `<IsTruncated>${truncated}</IsTruncated>`;
    for (const k of page) {
      text += `<Contents><Key>${xml(k)}</Key><LastModified>${objects.get(k).modified}</LastModified></Contents>`;
    }
    if (truncated) text += `<NextContinuationToken>${xml(page[page.length - 1])}</NextContinuationToken>`;
    text += '</ListBucketResult>';
    res.writeHead(200, {'content-type': 'application/xml'});
    return res.end(text);
  }
  const key = decodeURIComponent(url.pathname.slice('/s3/'.length));
  const op = url.searchParams.get('op');
  if (req.method === 'PUT' && op === 'put') {
    if (await scripted('storage:PUT', res)) return;
    if (objects.has(key) && req.headers['if-none-match'] === '*') {
      res.writeHead(412);
      return res.end('<Error><Code>PreconditionFailed</Code></Error>');
    }
    clock += 1000;
    objects.set(key, {bytes: body, modified: new Date(clock).toISOString()});
    res.writeHead(200);
    return res.end();
  }
  if ((req.method === 'GET' && op === 'get') || (req.method === 'HEAD' && op === 'head')) {
    if (await scripted(req.method === 'GET' ? 'storage:GET' : 'storage:HEAD', res)) return;
    const object = objects.get(key);
    if (!object) {
      res.writeHead(404);
      return res.end(req.method === 'HEAD' ? undefined : '<Error><Code>NoSuchKey</Code></Error>');
    }
    res.writeHead(200, {'content-length': object.bytes.length});
    return res.end(req.method === 'HEAD' ? undefined : object.bytes);
  }
  return json(res, 403, {error: 'operation not signed'});
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'http://127.0.0.1');
    log({method: req.method, path: url.pathname, headers: req.headers, body: body.toString('utf8')});
    try {
      if (url.pathname === '/control/script') {
        addScript(JSON.parse(body.toString('utf8')));
        return json(res, 200, {});
      }
      if (url.pathname.startsWith('/v1/')) return await worker(req, res, url, body);
      return await storage(req, res, url, body);
    } catch (e) {
      json(res, 500, {error: String(e)});
    }
  });
});
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`${port}\n`);
});
setTimeout(() => process.exit(0), (config.max_seconds || 300) * 1000).unref();
