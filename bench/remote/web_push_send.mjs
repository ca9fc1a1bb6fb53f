// The npm web-push side of the push benchmark: sends `count` notifications one after another to
// one subscription, over one keep-alive agent that trusts the test CA and resolves every push
// service name to loopback, and prints the milliseconds the sends took.
//   node web_push_send.mjs <node_modules> <ca.pem> <subscription.json> <payload> <count>
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, ca, subscriptionPath, payload, count] = process.argv.slice(2);
const webpush = await import(pathToFileURL(path.join(modules, 'web-push', 'src', 'index.js')).href);
const subscription = JSON.parse(fs.readFileSync(subscriptionPath, 'utf8'));
const vapid = webpush.generateVAPIDKeys();
const agent = new https.Agent({
  keepAlive: true,
  ca: fs.readFileSync(ca),
  lookup: (host, options, callback) =>
    options && options.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4),
});
const options = {
  vapidDetails: { subject: 'mailto:push@quillbarrow.invalid', publicKey: vapid.publicKey, privateKey: vapid.privateKey },
  TTL: 3600,
  urgency: 'high',
  contentEncoding: 'aes128gcm',
  agent,
};
const start = process.hrtime.bigint();
for (let i = 0; i < Number(count); i++) await webpush.sendNotification(subscription, payload, options);
console.log(Number(process.hrtime.bigint() - start) / 1e6);
agent.destroy();
