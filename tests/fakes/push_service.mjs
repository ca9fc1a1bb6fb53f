// A browser push service on loopback HTTPS for the web push tests. Started as
//   node push_service.mjs <cert.pem> <key.pem> <config.json> <log.jsonl>
// it prints "port N" once listening. config.json (read again at every request) maps a request
// path to {"answer": 201 | 404 | 410 | 500 | "stall", "ua_private": base64url, "auth": base64url}.
// Each request is logged as one JSON line: path, host, the headers that matter, the decrypted
// payload (or why it did not decrypt), whether the VAPID token verifies, and the connection's
// number (to see reuse).
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const ece = require('http_ece');

const [cert, key, configPath, logPath] = process.argv.slice(2);
let connections = 0;

function b64u(text) { return Buffer.from(text, 'base64url'); }

// Checks "vapid t=<jwt>, k=<key>": the ES256 signature over the first two parts with the key k,
// the audience (the endpoint's origin), a subject, and an expiry within the next day.
function checkVapid(authorization, host) {
  const m = /^vapid t=([^,\s]+), k=([A-Za-z0-9_-]+)$/.exec(authorization || '');
  if (!m) return { ok: false, why: 'no vapid authorization' };
  const [jwt, k] = [m[1], m[2]];
  const parts = jwt.split('.');
  if (parts.length !== 3) return { ok: false, why: 'not a JWT' };
  const point = b64u(k);
  if (point.length !== 65 || point[0] !== 4) return { ok: false, why: 'bad k' };
  const publicKey = crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: point.subarray(1, 33).toString('base64url'), y: point.subarray(33).toString('base64url') },
    format: 'jwk',
  });
  const signature = b64u(parts[2]);
  const verified = signature.length === 64 && crypto.verify('sha256', Buffer.from(parts[0] + '.' + parts[1]),
    { key: publicKey, dsaEncoding: 'ieee-p1363' }, signature);
  if (!verified) return { ok: false, why: 'signature does not verify' };
  const header = JSON.parse(b64u(parts[0]).toString());
  const claims = JSON.parse(b64u(parts[1]).toString());
  const now = Date.now() / 1000;
  if (header.alg !== 'ES256' || header.typ !== 'JWT') return { ok: false, why: 'bad header' };
  if (claims.aud !== 'https://' + host) return { ok: false, why: 'bad aud ' + claims.aud };
  if (typeof claims.sub !== 'string' || !claims.sub) return { ok: false, why: 'no sub' };
  if (!(claims.exp > now && claims.exp <= now + 86400)) return { ok: false, why: 'bad exp' };
  return { ok: true, k, exp_in: Math.round(claims.exp - now) };
}

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));
    const entry = config[req.url] || { answer: 404 };
    const host = (req.headers.host || '').replace(/:\d+$/, '');
    const body = Buffer.concat(chunks);
    const record = {
      path: req.url, host, method: req.method, connection: req.socket.connectionNumber,
      ttl: req.headers.ttl, urgency: req.headers.urgency, encoding: req.headers['content-encoding'],
      type: req.headers['content-type'], topic: req.headers.topic ?? null, size: body.length,
      vapid: checkVapid(req.headers.authorization, host),
    };
    if (entry.ua_private) {
      try {
        const ecdh = crypto.createECDH('prime256v1');
        ecdh.setPrivateKey(b64u(entry.ua_private));
        record.payload = ece.decrypt(body, { version: 'aes128gcm', privateKey: ecdh, authSecret: b64u(entry.auth) }).toString();
        record.record_size = body.readUInt32BE(16);
      } catch (e) {
        record.decrypt_error = String(e.message || e);
      }
    }
    fs.appendFileSync(logPath, JSON.stringify(record) + '\n');
    if (entry.answer === 'stall') return;  // never answers; the client's limit ends it
    res.writeHead(entry.answer, { 'content-type': 'text/plain' });
    res.end('answer ' + entry.answer);
  });
});
server.on('secureConnection', (socket) => { socket.connectionNumber = ++connections; });
server.listen(0, '127.0.0.1', () => process.stdout.write('port ' + server.address().port + '\n'));
// A test that dies leaves no server behind.
setTimeout(() => process.exit(0), 300000).unref();
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
