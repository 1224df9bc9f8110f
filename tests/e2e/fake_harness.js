// A stand-in for the agent's harness, for tests. Copied into a harness folder as
// dist/desktop-main.js and run with that folder as its working folder.
//
// Each start takes its behaviour from plan.json in the working folder: an array whose n-th
// element is the n-th start's plan (the last one repeats), and appends one JSON line about
// itself to starts.jsonl there. Plan members, all optional:
//   exit_before_token: exit code, before reading anything
//   never_ready: true, print no ready line
//   ready_line: the whole ready line to print instead of the real one
//   before, after: lines printed before and after the ready line
//   crlf: end lines with CR LF
//   split: write the ready line in two writes, 300 ms apart
//   non_utf8_before: before the ready line, print a line of bytes that are not UTF-8
//   non_utf8: after the ready line, print a line of bytes that are not UTF-8, then "after-bad"
//   big: print this many bytes of output (one line of "x") before the ready line
//   big_after: the same after the ready line
//   many_after: after the ready line, print this many lines "chatty 1", "chatty 2", ..., one
//     write each, and exit with code 0 once they have all gone into the pipe
//   ready_delay: milliseconds to wait before the ready line
//   mark_written: once the output after the ready line has gone into the pipe, append a line
//     to written.jsonl ({index, ok}: ok false when the write failed)
//   grandchild: start a process of its own that holds standard output and error open for a
//     minute, and report its pid
//   crash_after: seconds after the ready line to exit with exit_code (default 3)
//   ignore_eof: keep running when standard input ends
//   check_token: ask the local API's /v1/folders with the token and record the status
//   page: the HTML of the agent's page ("{gateway}" is replaced by the organization address)
// Requests to the page server are appended to requests.jsonl.
// Without crash_after the harness runs until its standard input ends. starts.jsonl and ends.jsonl
// carry the time of the start and of the end of input (at, milliseconds since the epoch).
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');

const dir = process.cwd();
let plans = [];
try { plans = JSON.parse(fs.readFileSync(path.join(dir, 'plan.json'), 'utf8')); } catch (e) { plans = [{}]; }
const startsFile = path.join(dir, 'starts.jsonl');
let index = 0;
try { index = fs.readFileSync(startsFile, 'utf8').split('\n').filter((l) => l).length; } catch (e) { index = 0; }
const plan = plans.length ? plans[Math.min(index, plans.length - 1)] : {};
const nl = plan.crlf ? '\r\n' : '\n';

function fds() {
  const out = {};
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try { out[fd] = fs.readlinkSync('/proc/self/fd/' + fd); } catch (e) { out[fd] = null; }
  }
  return out;
}

// The raw environment, where a doubled variable would show twice.
const environ = fs.readFileSync('/proc/self/environ', 'latin1').split('\0').filter((e) => e);
function countVar(name) {
  return environ.filter((e) => e.startsWith(name + '=')).length;
}

const report = {
  index,
  at: Date.now(),
  pid: process.pid,
  argv: fs.readFileSync('/proc/self/cmdline', 'latin1').split('\0').filter((a) => a).slice(1),
  cwd: dir,
  env: {
    KESTRUNE_DESKTOP_API: process.env.KESTRUNE_DESKTOP_API,
    KESTRUNE_GATEWAY_URL: process.env.KESTRUNE_GATEWAY_URL,
    TVQ_HOME: process.env.TVQ_HOME,
    TVQ_TELEMETRY_DISABLED: process.env.TVQ_TELEMETRY_DISABLED,
  },
  counts: ['KESTRUNE_DESKTOP_API', 'KESTRUNE_GATEWAY_URL', 'TVQ_HOME', 'TVQ_TELEMETRY_DISABLED'].map(countVar),
  home_exists: !!process.env.TVQ_HOME && fs.existsSync(process.env.TVQ_HOME),
  fds: fds(),
};

function record(extra) {
  fs.appendFileSync(startsFile, JSON.stringify(Object.assign({}, report, extra)) + '\n');
}

if (plan.exit_before_token !== undefined) {
  record({ token: null });
  process.exit(plan.exit_before_token);
}

let input = '';
let token = null;
process.stdin.on('data', (chunk) => {
  if (token !== null) return;
  input += chunk.toString('utf8');
  const at = input.indexOf('\n');
  if (at >= 0) {
    token = input.slice(0, at);
    started();
  }
});
process.stdin.on('end', () => {
  fs.appendFileSync(path.join(dir, 'ends.jsonl'), JSON.stringify({ index, pid: process.pid, ignored: !!plan.ignore_eof, at: Date.now() }) + '\n');
  if (!plan.ignore_eof) process.exit(0);
});

function write(text) {
  process.stdout.write(text);
}

function askApi() {
  return new Promise((resolve) => {
    const url = new URL('v1/folders', process.env.KESTRUNE_DESKTOP_API);
    const req = http.get(url, { headers: { Authorization: 'Bearer ' + token } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(-1));
  });
}

function page() {
  const gateway = process.env.KESTRUNE_GATEWAY_URL || '';
  const html = plan.page ||
    '<!doctype html><title>agent</title><body><h1>agent page</h1>' +
    '<a id="org" href="{gateway}">organization</a> <a id="out" href="https://elsewhere.example/x">elsewhere</a>';
  return html.split('{gateway}').join(gateway);
}

async function started() {
  const extra = { token, token_elsewhere: environ.some((e) => e.includes(token)) || process.argv.some((a) => a.includes(token)) };
  if (plan.check_token) extra.api_status = await askApi();
  if (plan.grandchild) {
    const held = childProcess.spawn('sleep', ['60'], { stdio: ['ignore', 'inherit', 'inherit'], detached: true });
    held.unref();
    extra.grandchild = held.pid;
  }
  record(extra);

  for (const line of plan.before || []) write(line + nl);
  if (plan.non_utf8_before) process.stdout.write(Buffer.from([0xc3, 0x28, 0x0a]));
  if (plan.big) write('x'.repeat(plan.big) + nl);
  if (plan.never_ready) return;

  const server = http.createServer((req, res) => {
    fs.appendFileSync(path.join(dir, 'requests.jsonl'), JSON.stringify({ index, url: req.url }) + '\n');
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page());
  });
  server.listen(0, '127.0.0.1', () => {
    const port = server.address().port;
    const line = plan.ready_line !== undefined ? plan.ready_line : 'kestrune window: http://127.0.0.1:' + port + '/start?view=chat';
    const rest = () => {
      for (const l of plan.after || []) write(l + nl);
      if (plan.many_after) {
        for (let i = 1; i <= plan.many_after; i++) write('chatty ' + i + nl);
        // Writes to a full pipe wait in the process: exit only once the last one is done.
        process.stdout.write('', () => process.exit(0));
      }
      if (plan.big_after) write('y'.repeat(plan.big_after) + nl);
      if (plan.mark_written) {
        process.stdout.write('', (err) => {
          fs.appendFileSync(path.join(dir, 'written.jsonl'), JSON.stringify({ index, ok: !err }) + '\n');
        });
      }
      if (plan.non_utf8) {
        process.stdout.write(Buffer.from([0xff, 0xfe, 0x41, 0x0a]));
        write('after-bad' + nl);
      }
      if (plan.crash_after !== undefined) {
        setTimeout(() => process.exit(plan.exit_code === undefined ? 3 : plan.exit_code), plan.crash_after * 1000);
      }
    };
    if (plan.ready_delay) {
      setTimeout(() => { write(line + nl); rest(); }, plan.ready_delay);
    } else if (plan.split) {
      const half = Math.floor(line.length / 2);
      write(line.slice(0, half));
      setTimeout(() => { write(line.slice(half) + nl); rest(); }, 300);
    } else {
      write(line + nl);
      rest();
    }
  });
}
