// TLS HTTP/2 sink for the client benchmark: answers every stream with 200 at once and counts the body
// bytes it receives. Prints its port; each line on stdin is answered with the byte count so far.
'use strict';
const http2 = require('http2');
const fs = require('fs');
const [keyFile, certFile] = process.argv.slice(2);
let bytes = 0;
const server = http2.createSecureServer({
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  settings: { maxConcurrentStreams: 100000 },
});
server.on('stream', (stream) => {
  stream.respond({ ':status': 200 });
  stream.on('data', (chunk) => { bytes += chunk.length; });
  stream.on('error', () => {});
});
server.on('sessionError', () => {});
server.listen(0, '127.0.0.1', () => { process.stdout.write(server.address().port + '\n'); });
process.stdin.setEncoding('utf8');
process.stdin.on('data', () => { process.stdout.write(bytes + '\n'); });
process.stdin.on('end', () => process.exit(0));
