// A scriptable WebSocket client for the tests, on the `ws` package from the
// npm registry. Usage: node ws_client.js <url> [headers as JSON]
//
// Commands arrive on stdin, one JSON object per line:
//   {"op":"text","data":"..."}  {"op":"binary","hex":"..."}  {"op":"ping"}
//   {"op":"close","code":1000}  {"op":"terminate"}
//   {"op":"pause"}  {"op":"resume"}   (stop and restart reading the socket)
// Events leave on stdout, one JSON object per line:
//   {"ev":"open","headers":{...}}  {"ev":"text","data":"..."}
//   {"ev":"binary","hex":"..."}    {"ev":"pong"}
//   {"ev":"close","code":1001}     {"ev":"error","message":"..."}
//   {"ev":"unexpected-response","status":401,"headers":{...},"body":"..."}
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

const [url, headersJson] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
// Exits once everything written so far has left: a pipe the test has not
// read yet keeps the last lines in our buffer, and exiting at once would drop
// them.
const finish = () => process.stdout.write('', () => process.exit(0));

let upgradeHeaders = {};
const ws = new WebSocket(url, {
  headers: JSON.parse(headersJson || '{}'),
  perMessageDeflate: false,
  maxPayload: 0,
});
ws.on('upgrade', (res) => { upgradeHeaders = res.headers; });
ws.on('unexpected-response', (req, res) => {
  let body = '';
  res.setEncoding('utf8');
  res.on('data', (d) => { body += d; });
  res.on('end', () => {
    out({ ev: 'unexpected-response', status: res.statusCode, headers: res.headers, body });
    finish();
  });
});
ws.on('open', () => out({ ev: 'open', headers: upgradeHeaders }));
ws.on('message', (data, isBinary) => {
  out(isBinary ? { ev: 'binary', hex: data.toString('hex') } : { ev: 'text', data: data.toString('utf8') });
});
ws.on('pong', () => out({ ev: 'pong' }));
ws.on('close', (code) => { out({ ev: 'close', code }); finish(); });
ws.on('error', (e) => out({ ev: 'error', message: e.message }));

const rl = readline.createInterface({ input: process.stdin });
// The test is gone (or done with us): so are we.
rl.on('close', () => process.exit(0));
rl.on('line', (line) => {
  const c = JSON.parse(line);
  if (c.op === 'text') ws.send(c.data, { binary: false });
  else if (c.op === 'binary') ws.send(Buffer.from(c.hex, 'hex'), { binary: true });
  else if (c.op === 'ping') ws.ping();
  else if (c.op === 'close') ws.close(c.code || 1000);
  else if (c.op === 'pause') ws.pause();
  else if (c.op === 'resume') ws.resume();
  else if (c.op === 'terminate') { ws.terminate(); process.exit(0); }
});
