// The official SDK's client (`acp.client()`, the successor of ClientSideConnection) driving one
// agent for the protocol benchmark: starts the agent, times the handshake (initialize and
// session/new) and one prompt turn up to its answer, and prints {"handshake_ms","turn_ms",
// "updates"} as one JSON line. Node's own start-up and module loading come before the clock.
//
// Arguments: the agent program and its arguments. Environment: QB_NODE_MODULES.
import path from 'node:path';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { Readable, Writable } from 'node:stream';
import { pathToFileURL } from 'node:url';

const require = createRequire(path.join(process.env.QB_NODE_MODULES, 'index.js'));
const acp = await import(pathToFileURL(require.resolve('@agentclientprotocol/sdk')).href);

const [program, ...args] = process.argv.slice(2);
const updates = [];
const started = performance.now();
const agentProcess = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
const stream = acp.ndJsonStream(Writable.toWeb(agentProcess.stdin), Readable.toWeb(agentProcess.stdout));
const figures = await acp
  .client()
  .onNotification(acp.methods.client.session.update, ({ params }) => {
    updates.push(params.update);
  })
  .connectWith(stream, async (agent) => {
    await agent.request(acp.methods.agent.initialize, {
      protocolVersion: 1,
      clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: false },
      clientInfo: { name: 'bench', version: '0.1.0' },
    });
    const { sessionId } = await agent.request(acp.methods.agent.session.new, { cwd: process.cwd(), mcpServers: [] });
    const opened = performance.now();
    await agent.request(acp.methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'go' }] });
    const ended = performance.now();
    return { handshake_ms: opened - started, turn_ms: ended - opened, updates: updates.length };
  });
console.log(JSON.stringify(figures));
agentProcess.kill('SIGKILL');
process.exit(0);
