// The page behind a real nginx that terminates TLS with a certificate of a
// test CA, in headless Chromium: once under /nivo/ passed on as it came to a
// host with --base-path /nivo, once under /strip/ with the prefix stripped
// to a host without one. Both hosts trust the proxy (--trusted-proxy
// 127.0.0.1), so the page's https Origin matches and its cookie is Secure.
// Skipped where nginx is not installed (scripts/install-deps --test).
//
// Run: `ctest -R browser.proxy` in a build folder, or here after `npm ci`:
//   NIVO_BUILD_DIR=../../build/default node --test proxy.test.mjs

import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import crypto from 'node:crypto';
import {once} from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {chromium} from 'playwright-core';

import {closedPort, signInPage, sourceDir, startHost} from './support.mjs';

const kNginx = '/usr/sbin/nginx';
const kBound = 15000;  // safety bound for nginx and the page, in ms
const haveNginx = fs.existsSync(kNginx);

let dir;
let nginx;
let port;
let spki;  // base64 SHA-256 of the proxy certificate's public key
let browser;
const hosts = {};

// A test CA and a certificate for 127.0.0.1, ::1 and localhost, made by the
// end-to-end tests' helper (the openssl CLI).
function makeCertificate(folder) {
  execFileSync('/usr/bin/python3', [
    '-c',
    'import pathlib, sys; sys.path.insert(0, sys.argv[1]); ' +
        'from support.tls import make_test_pki; ' +
        'make_test_pki(pathlib.Path(sys.argv[2]), name="proxy test")',
    path.join(sourceDir, 'tests/e2e'),
    folder,
  ]);
  const pem = fs.readFileSync(path.join(folder, 'server.pem'));
  const key = new crypto.X509Certificate(pem).publicKey.export(
      {type: 'spki', format: 'der'});
  return crypto.createHash('sha256').update(key).digest('base64');
}

function nginxConf(hostPort) {
  const at = (name) => path.join(dir, name);
  return `
worker_processes 1;
pid ${at('nginx.pid')};
error_log ${at('error.log')} info;
events { worker_connections 64; }
http {
  access_log ${at('access.log')};
  client_body_temp_path ${at('client_body')};
  proxy_temp_path ${at('proxy')};
  fastcgi_temp_path ${at('fastcgi')};
  uwsgi_temp_path ${at('uwsgi')};
  scgi_temp_path ${at('scgi')};
  proxy_max_temp_file_size 0;
  server {
    listen 127.0.0.1:${port} ssl;
    server_name localhost;
    ssl_certificate ${at('pki/server.pem')};
    ssl_certificate_key ${at('pki/server.key')};
    proxy_set_header Host $http_host;
    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    proxy_set_header X-Forwarded-Proto $scheme;
    proxy_set_header X-Forwarded-Host $http_host;
    location /nivo/ { proxy_pass http://127.0.0.1:${hostPort.based}; }
    location /strip/ { proxy_pass http://127.0.0.1:${hostPort.stripped}/; }
  }
}
`;
}

// Resolves once nginx answers on its port; rejects when it exits first.
async function waitForNginx() {
  const deadline = Date.now() + kBound;
  while (Date.now() < deadline) {
    if (nginx.exitCode !== null) {
      throw new Error(
          'nginx exited: ' +
          fs.readFileSync(path.join(dir, 'error.log'), 'utf8'));
    }
    if (fs.existsSync(path.join(dir, 'nginx.pid'))) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`nginx did not start within ${kBound} ms`);
}

before(async () => {
  if (!haveNginx) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nivo-proxy-'));
  // nginx's workers run as another user when started as root.
  fs.chmodSync(dir, 0o755);
  spki = makeCertificate(path.join(dir, 'pki'));
  const trust = ['--trusted-proxy', '127.0.0.1'];
  hosts.based = await startHost({args: [...trust, '--base-path', '/nivo']});
  hosts.stripped = await startHost({args: trust});
  port = await closedPort();
  const portOf = (host) => new URL(host.url).port;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConf({
                     based: portOf(hosts.based),
                     stripped: portOf(hosts.stripped),
                   }));
  nginx = spawn(
      kNginx,
      [
        '-p', dir, '-e', path.join(dir, 'error.log'), '-c',
        path.join(dir, 'nginx.conf'), '-g', 'daemon off;'
      ],
      {stdio: ['ignore', 'inherit', 'inherit']});
  await waitForNginx();
  browser = await chromium.launch({
    executablePath: process.env.NIVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // The proxy's certificate is trusted by its key alone, as a browser
    // would trust the test CA: any other certificate is still refused.
    args: [
      `--ignore-certificate-errors-spki-list=${spki}`,
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
    ],
  });
});

after(async () => {
  await browser?.close();
  if (nginx && nginx.exitCode === null) {
    const exited = once(nginx, 'exit');
    nginx.kill('SIGTERM');
    await exited;
  }
  for (const host of Object.values(hosts)) await host.stop();
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

for (const [name, prefix, cookiePath] of [
         ['based', '/nivo/', '/nivo'], ['stripped', '/strip/', '/']]) {
  test(
      `the page signs in through nginx under ${prefix}`,
      {skip: !haveNginx && 'nginx is not installed'}, async () => {
        const host = hosts[name];
        const context = await browser.newContext();
        const page = await context.newPage();
        page.setDefaultTimeout(kBound);
        const errors = [];
        page.on('pageerror', (error) => errors.push(String(error)));
        await page.goto(`https://localhost:${port}${prefix}`);
        // What signInPage waits for (the stored settings in the form)
        // came through webapi/entry under the prefix.
        await signInPage(page, {token: host.token});
        const [cookie] =
            (await context.cookies()).filter((c) => c.name === 'nivo_session');
        assert.ok(cookie, 'no session cookie');
        assert.equal(cookie.secure, true);
        assert.equal(cookie.path, cookiePath);
        assert.match(host.log(), /login from 127\.0\.0\.1 with a token/);
        assert.doesNotMatch(host.log(), /cross-site/);
        await context.close();
        assert.deepEqual(errors, []);
        // Every URL the page asked for lay under its prefix.
        const asked = fs.readFileSync(path.join(dir, 'access.log'), 'utf8')
                          .split('\n')
                          .filter(
                              (line) => line.includes('"GET ') ||
                                  line.includes('"POST '));
        const outside = asked.filter(
            (line) => !/"(GET|POST) \/(nivo|strip)\//.test(line) ||
                / 40[34] /.test(line));
        assert.deepEqual(outside, []);
      });
}
