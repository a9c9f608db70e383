// Every page that loads Bootstrap or jQuery from the CDN pins the file with Subresource
// Integrity, and the pinned hashes are those of the released files (the npm packages
// of the same versions), so a browser refuses a changed file and accepts the real one.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { PACKAGES_MISSING, packageFile } from './harness.mjs';

const PAGES = ['dashboard.html', 'exchange.html', 'login.html', 'update.html'];
const FILES = [
  { placeholder: '{{.Bootstrap_css_url}}', file: 'bootstrap/dist/css/bootstrap.min.css', algorithm: 'sha384' },
  { placeholder: '{{.Bootstrap_js_url}}', file: 'bootstrap/dist/js/bootstrap.min.js', algorithm: 'sha384' },
  { placeholder: '{{.Jquery_url}}', file: 'jquery/dist/jquery.min.js', algorithm: 'sha256' },
];

test('each page pins each CDN file to the hash of its release', { skip: PACKAGES_MISSING }, () => {
  assert.equal(JSON.parse(packageFile('bootstrap/package.json')).version, '3.3.7');
  assert.equal(JSON.parse(packageFile('jquery/package.json')).version, '3.3.1');
  for (const name of PAGES) {
    const html = readFileSync(new URL(`../../src/web/pages/${name}`, import.meta.url), 'utf8');
    for (const { placeholder, file, algorithm } of FILES) {
      const tags = html.match(new RegExp(`<(?:link|script)[^>]*"${placeholder.replace(/[{}.]/g, '\\$&')}"[^>]*>`, 'g'));
      assert.equal(tags?.length, 1, `${name}: one tag loads ${placeholder}`);
      const wanted = `${algorithm}-${createHash(algorithm).update(packageFile(file)).digest('base64')}`;
      assert.match(tags[0], new RegExp(`integrity="${wanted.replace(/[+/]/g, '\\$&')}"`), `${name}: ${file}`);
      assert.match(tags[0], /crossorigin="anonymous"/, `${name}: ${file}`);
    }
  }
});
