// A folder served over loopback HTTPS, for downloads that must be fetched with a checked
// certificate. Started as
//   node https_files.mjs <cert.pem> <key.pem> <folder>
// it prints "port N" once listening, answers GET /<name> with the file (404 when missing) and
// ends when its standard input closes.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const [cert, key, folder] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const name = path.basename(decodeURIComponent(req.url.split('?')[0]));
  const file = path.join(folder, name);
  if (!name || !fs.existsSync(file)) {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
    return;
  }
  res.writeHead(200, { 'content-type': 'text/x-shellscript' });
  res.end(fs.readFileSync(file));
});
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
