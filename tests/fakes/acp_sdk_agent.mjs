// A protocol agent built on the official Agent Client Protocol SDK, for tests: the SDK checks the
// params of every request and notification the client sends against its schemas (a request that
// fails gets -32602 and never reaches a handler here), and this agent checks the client's answers
// to its own requests against the schema the SDK ships, which the SDK itself does not.
//
// Environment: QB_NODE_MODULES (the npm packages folder), ACP_SDK_LOG (a file that gets one JSON
// object a line: {"event":"request"|"notification","method","params"} for each message a handler
// took, {"event":"answer","method","result","valid","issues"} for each answer to our requests,
// {"event":"failed","method","error"} when one of our requests got an error).
//
// Behaviour: "initialize" promises loadSession; "session/new" gives "sdk-1"; "session/load"
// replays one user message, then succeeds. Each "session/prompt" streams a text chunk, a plan and
// a tool call, asks for permission (two options), and when allowed reads "notes.txt" (line 2,
// limit 1) and writes "out/sdk.txt" in the session folder, then updates the tool call and ends
// with "end_turn"; a cancelled permission (an interrupt) ends the turn with "cancelled".
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { Readable, Writable } from 'node:stream';
import { pathToFileURL } from 'node:url';

const modules = process.env.QB_NODE_MODULES;
const require = createRequire(path.join(modules, 'index.js'));
const acp = await import(pathToFileURL(require.resolve('@agentclientprotocol/sdk')).href);
const { z } = await import(pathToFileURL(require.resolve('zod')).href);
const schema = JSON.parse(fs.readFileSync(require.resolve('@agentclientprotocol/sdk/schema/v1/schema.json'), 'utf8'));
const answerSchemas = {
  'session/request_permission': 'RequestPermissionResponse',
  'fs/read_text_file': 'ReadTextFileResponse',
  'fs/write_text_file': 'WriteTextFileResponse',
};

function log(event) {
  if (process.env.ACP_SDK_LOG) fs.appendFileSync(process.env.ACP_SDK_LOG, JSON.stringify(event) + '\n');
}

// Sends one of our requests and checks the answer against the shipped schema.
async function ask(client, method, params) {
  try {
    const result = await client.request(method, params);
    const checked = z.fromJSONSchema({ $defs: schema.$defs, $ref: '#/$defs/' + answerSchemas[method] }).safeParse(result);
    log({ event: 'answer', method, result, valid: checked.success, issues: checked.success ? [] : checked.error.issues });
    return result;
  } catch (error) {
    log({ event: 'failed', method, error: String(error?.message ?? error) });
    return null;
  }
}

const sessions = new Map();  // session id → folder
let cancelled = false;

const app = acp
  .agent()
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    log({ event: 'request', method: 'initialize', params });
    return { protocolVersion: 1, agentCapabilities: { loadSession: true }, agentInfo: { name: 'sdk-agent', version: '1.0.0' } };
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    log({ event: 'request', method: 'session/new', params });
    sessions.set('sdk-1', params.cwd);
    return { sessionId: 'sdk-1' };
  })
  .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
    log({ event: 'request', method: 'session/load', params });
    sessions.set(params.sessionId, params.cwd);
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'earlier question' } },
    });
    return {};
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    log({ event: 'notification', method: 'session/cancel', params });
    cancelled = true;
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    log({ event: 'request', method: 'session/prompt', params });
    cancelled = false;
    const sessionId = params.sessionId;
    const folder = sessions.get(sessionId) ?? '.';
    const update = (u) => client.notify(acp.methods.client.session.update, { sessionId, update: u });
    await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'Working.' } });
    await update({ sessionUpdate: 'plan', entries: [{ content: 'read notes', priority: 'high', status: 'in_progress' }] });
    await update({ sessionUpdate: 'tool_call', toolCallId: 'call-1', title: 'Edit out/sdk.txt', kind: 'edit', status: 'pending',
                   locations: [{ path: path.join(folder, 'out/sdk.txt') }], rawInput: { path: 'out/sdk.txt' } });
    const permission = await ask(client, acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: 'call-1', title: 'Edit out/sdk.txt', kind: 'edit', status: 'pending' },
      options: [
        { optionId: 'allow', name: 'Allow', kind: 'allow_once' },
        { optionId: 'reject', name: 'Reject', kind: 'reject_once' },
      ],
    });
    if (cancelled || permission?.outcome?.outcome !== 'selected' || permission.outcome.optionId !== 'allow') {
      return { stopReason: 'cancelled' };
    }
    const notes = await ask(client, acp.methods.client.fs.readTextFile, { sessionId, path: path.join(folder, 'notes.txt'), line: 2, limit: 1 });
    await ask(client, acp.methods.client.fs.writeTextFile, { sessionId, path: path.join(folder, 'out/sdk.txt'), content: `saw ${notes?.content}\n` });
    await update({ sessionUpdate: 'tool_call_update', toolCallId: 'call-1', status: 'completed',
                   content: [{ type: 'diff', path: path.join(folder, 'out/sdk.txt'), newText: 'saw' }] });
    return { stopReason: 'end_turn' };
  });

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
