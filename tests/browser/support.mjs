// Real peers for the page's browser tests: the host on a temporary root, a
// local SMTP server with AUTH, and headless Chromium.
//
// NIVO_BUILD_DIR names the build (bin/nivo-webapi, modules/); NIVO_SOURCE_DIR
// the source tree (web/, tests/browser/). Everything listens on 127.0.0.1 on
// ephemeral ports and is stopped by the returned stop() functions.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir =
    process.env.NIVO_SOURCE_DIR || path.resolve(here, '../..');
export const buildDir =
    process.env.NIVO_BUILD_DIR || path.join(sourceDir, 'build/default');
export const artifactsDir = path.join(sourceDir, 'tests/browser/artifacts');
const kStartBound = 30000;  // safety bound for a peer to come up, in ms

// Resolves with the first of `lines` (a readline interface on the child's
// output) that matches `pattern` (the match); rejects when the child exits
// first or the bound passes.
function waitForLine(child, lines, pattern, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(
          `${what}: no line matching ${pattern} within ${kStartBound} ms`));
    }, kStartBound);
    lines.on('line', (line) => {
      const match = pattern.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(
          new Error(`${what} exited (${code ?? signal}) before it was ready`));
    });
  });
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
}

// A port number on which nothing listens (bound, then closed again).
export async function closedPort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const {port} = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Writes one key="value" line file under the state root, as the system
// library reads it. Only for values without quotes, backslashes or $.
export function writeSettingsFile(root, devicePath, entries) {
  const file = path.join(root, devicePath);
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const text =
      Object.entries(entries).map(([k, v]) => `${k}="${v}"\n`).join('');
  fs.writeFileSync(file, text, {mode: 0o600});
}

// Starts nivo-webapi on a fresh temporary root (or `root`, already seeded),
// with further flags `args`. Returns {url, token, root, log(), stop()};
// log() is everything the host wrote to stderr so far.
export async function startHost({root, args = []} = {}) {
  const stateRoot =
      root || fs.mkdtempSync(path.join(os.tmpdir(), 'nivo-page-'));
  const binary = path.join(buildDir, 'bin/nivo-webapi');
  const child = spawn(
      binary,
      [
        '--listen',
        '127.0.0.1:0',
        '--log-stderr',
        '--root',
        stateRoot,
        '--modules',
        path.join(buildDir, 'modules'),
        '--web',
        path.join(sourceDir, 'web'),
        ...args,
      ],
      {stdio: ['ignore', 'pipe', 'pipe']});
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  let tokenFile = null;
  const stdout = readline.createInterface({input: child.stdout});
  stdout.on('line', (line) => {
    const match = /admin token written to (.+)$/.exec(line);
    if (match) tokenFile = match[1].trim();
  });
  const [, url] = await waitForLine(
      child, stdout, /listening on (https?:\/\/\S+?)\/?$/, 'nivo-webapi');
  // The token line comes before the listening line; fall back to the
  // documented default path should the order ever differ.
  const token =
      fs.readFileSync(
            tokenFile || path.join(stateRoot, 'webapi-admin.token'), 'utf8')
          .trim();
  return {
    url,
    token,
    root: stateRoot,
    log: () => stderr,
    stop: async () => {
      await stopChild(child);
      if (!root) fs.rmSync(stateRoot, {recursive: true, force: true});
    },
  };
}

// Sets the administrator password of a host's root (`nivo-webapi passwd`).
export async function setAdminPassword(host, password) {
  const child = spawn(
      path.join(buildDir, 'bin/nivo-webapi'), ['passwd', '--root', host.root],
      {stdio: ['pipe', 'ignore', 'inherit']});
  child.stdin.end(password + '\n');
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`nivo-webapi passwd exited with ${code}`);
}

// Starts tests/browser/smtp_server.py. Returns {port, caFile, messages,
// waitForMessages(), stop()}; messages fills as mail arrives. With `tls` the
// server requires STARTTLS and presents a certificate of its own test CA,
// whose PEM file is caFile. Each address in `refuse` is refused at RCPT
// (550), each in `defer` deferred there (450, at every attempt).
export async function startSmtp(
    {user, password, tls = false, refuse = [], defer = []}) {
  const tlsDir =
      tls ? fs.mkdtempSync(path.join(os.tmpdir(), 'nivo-page-tls-')) : null;
  const child = spawn(
      '/usr/bin/python3',
      [
        path.join(sourceDir, 'tests/browser/smtp_server.py'),
        '--user',
        user,
        '--password',
        password,
        ...(tlsDir ? ['--tls-dir', tlsDir] : []),
        ...refuse.flatMap((address) => ['--refuse', address]),
        ...defer.flatMap((address) => ['--defer', address]),
      ],
      {stdio: ['pipe', 'pipe', 'inherit']});
  const messages = [];
  const waiters = [];
  const lines = readline.createInterface({input: child.stdout});
  let resolvePort;
  const portKnown = new Promise((resolve) => {
    resolvePort = resolve;
  });
  let caFile = null;
  lines.on('line', (line) => {
    const record = JSON.parse(line);
    if (record.port) {
      caFile = record.ca_file;
      resolvePort(record.port);
      return;
    }
    messages.push(record);
    // A waiter that still wants more puts itself back: only those waiting
    // now are called, or one message short would spin here for ever.
    for (const waiter of waiters.splice(0)) waiter();
  });
  const failed = once(child, 'exit').then(([code]) => {
    throw new Error(`smtp_server.py exited (${code}) before it was ready`);
  });
  const port = await Promise.race([portKnown, failed]);
  failed.catch(() => {});
  return {
    port,
    caFile,
    messages,
    // Resolves once more than `count` messages have arrived; rejects when
    // none comes within the safety bound.
    waitForMessages: (count) => new Promise((resolve, reject) => {
      const timer = setTimeout(
          () => reject(new Error(`no message ${count + 1} within bound`)),
          kStartBound);
      const check = () => {
        if (messages.length <= count) return waiters.push(check);
        clearTimeout(timer);
        resolve(messages);
      };
      check();
    }),
    stop: async () => {
      child.stdin.end();
      await stopChild(child);
      if (tlsDir) fs.rmSync(tlsDir, {recursive: true, force: true});
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.NIVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Chromium's sandbox refuses to start as root.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
}

// One call of the web API as an API client would make it (bearer token).
export async function callApi(host, api, method, params = {}) {
  const response = await fetch(new URL('/webapi/entry', host.url), {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      'Authorization': `Bearer ${host.token}`
    },
    body: JSON.stringify({api, version: 1, method, params}),
  });
  return response.json();
}

// Short queue waits under `root`, so that a delivery is tried again within
// a test's bounds.
export function writeShortWaits(root) {
  writeSettingsFile(root, 'usr/nivo/etc/nivosmtp.conf', {
    notify_retry_first: 1,
    notify_retry_max: 2,
    smtp_connect_timeout: 3,
    smtp_timeout: 10,
  });
}

// Mail on, over plain SMTP to the tests' server on `port` with the login
// `user`/`pass`, to `mail`; fails the test when the host refuses it.
export async function storeMailSettings(
    host, {port, user, pass, mail = ['ops@example.com']}) {
  const answer = await callApi(host, 'NIVO.Core.Notification.Mail.Conf', 'set', {
    enable_mail: true,
    smtp_info: {server: '127.0.0.1', port, ssl: false},
    mail,
    send_welcome_mail: false,
    subject_prefix: '[nas]',
    sender_name: 'Storage',
    sender_mail: 'nas@example.com',
    smtp_auth: {enable: true, user, pass},
  });
  assert.equal(answer.success, true, JSON.stringify(answer));
}

const kAxeScript = path.join(here, 'node_modules/axe-core/axe.min.js');

// The accessibility rules axe-core finds broken on the page as it is now:
// [] when none. The page's context must bypass the CSP (axe is injected).
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({path: kAxeScript});
  }
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, {resultTypes: ['violations']});
    return r.violations.map(
        (v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return result;
}

export const kUiBound = 15000;  // safety bound for the page to react, in ms

// A fresh browser context (no cookie) with the page open at the host's
// root. Script errors and console errors are pushed to `errors`.
export async function openPage(browser, host, {
  viewport = {
    width: 1280,
    height: 800
  },
  errors = [],
  bypassCSP = false,
} = {}) {
  const context = await browser.newContext({viewport, bypassCSP});
  const page = await context.newPage();
  page.setDefaultTimeout(kUiBound);
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    // Refused requests (a 401 before sign-in, a 404 API) are logged too.
    if (message.type() === 'error' &&
        !message.text().startsWith('Failed to load resource')) {
      errors.push(message.text());
    }
  });
  await page.goto(host.url);
  return page;
}

// Signs in with the admin token and waits until the stored settings show.
export async function signInPage(page, host) {
  await page.locator('#login').waitFor();
  await page.getByLabel('Admin token').fill(host.token);
  await page.getByRole('button', {name: 'Sign in'}).click();
  await page.locator('#settings').waitFor();
  await page.waitForFunction(
      () => document.getElementById('port').value !== '');
}

export async function statusText(page, pattern) {
  const status = page.locator('#form-status');
  await status.filter({hasText: pattern}).waitFor();
  return status.textContent();
}
