// The update page as the operator uses it: check for an update and see the offer (its
// markup kept to harmless tags) and that releases are not verified without a key (or
// that the update helper runs unconfined, on a kernel without Landlock),
// download it until it is staged in tmp/, Update &
// Restart ends the daemon with status 99 for the launcher; after the launcher's
// restart the outcome shows once, with a tick or a cross.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { SKIP, Stack, login, newContext, openBrowser, screenshotPath, waitFor } from './harness.mjs';

let browser;
let releaseDir;

// A release archive as the download server offers it: the program at the top level.
function makeRelease() {
  releaseDir = mkdtempSync(join(tmpdir(), 'quolva-release-'));
  writeFileSync(join(releaseDir, 'quolva'), '#!/bin/sh\necho new version\n', { mode: 0o755 });
  execFileSync('tar', ['-cjf', join(releaseDir, 'quolva-test.tar.bz2'), '-C', releaseDir, 'quolva']);
  return join(releaseDir, 'quolva-test.tar.bz2');
}

const updateServer = (stack) => ({
  update_check_url: `${stack.rest}/downloads/checkversion.php`,
  update_download_url: `${stack.rest}/downloads/dl.php?F=`,
  update_check_url_test: `${stack.rest}/downloads/checkversion.php`,
  update_download_url_test: `${stack.rest}/downloads/dl.php?F=`,
});

before(async () => {
  if (SKIP) return;
  browser = await openBrowser();
});

after(async () => {
  await browser?.close();
  if (releaseDir) rmSync(releaseDir, { recursive: true, force: true });
});

test('check, download, then Update & Restart ends the daemon with 99', { skip: SKIP }, async () => {
  const stack = await new Stack().start({ stream: false, files: { '.progname': 'quolva-test\n' }, settings: updateServer });
  try {
    await stack.control('POST', 'update', {
      offer: { ret: 1, version: '9.9.9', info: '<b>Faster</b> fills<script>window.ran = 1</script><img src=x onerror="window.ran = 2">' },
      files: { 'quolva-test.tar.bz2': makeRelease() },
    });
    const context = await newContext(browser);
    const page = await context.newPage();
    await login(page, stack);
    await page.goto(`${stack.base}/update.html`);
    await page.locator('#btn_check:not(.invisible)').waitFor();
    assert.match(await page.locator('#currentver').innerText(), /Current Version is: /);

    await page.click('#btn_check');
    await page.locator('#btn_dl:not(.invisible)').waitFor();
    const offer = await page.locator('#divnewversion').innerText();
    assert.match(offer, /New version available/);
    assert.match(offer, /Version: 9\.9\.9/);
    assert.equal(await page.locator('#divnewversion b').innerText(), 'Faster');
    assert.equal(await page.locator('#divnewversion script, #divnewversion img').count(), 0);
    assert.equal(await page.evaluate(() => window.ran), undefined);
    // No release key is set: the page says plainly that the download is not checked.
    assert.match(await page.locator('#divunverified').innerText(), /Releases are not verified/);

    await page.click('#btn_dl');
    await page.locator('#btn_update:not(.invisible)').waitFor({ timeout: 20000 });
    assert.equal(await page.locator('#divinfo').innerText(), 'New version is Ready to Update. Click to Update & Restart ...');
    assert.ok(existsSync(join(stack.dir, 'tmp/quolva')), 'the new program is staged in tmp/');
    await page.screenshot({ path: screenshotPath('update.png') });

    const started = Date.now();
    await page.click('#btn_update');
    assert.equal(await stack.daemonExit, 99);
    assert.ok(Date.now() - started >= 2500, 'the daemon ends a few seconds after the reply');
    // Parsing the hostile offer meets its onerror attribute, which the page's content
    // security policy reports as blocked: the one complaint expected here.
    const blocked = (fault) => fault.includes('Executing inline event handler violates');
    assert.ok(context.faults.some(blocked));
    assert.deepEqual(context.faults.filter((fault) => !blocked(fault)), []);
  } finally {
    await stack.stop();
  }
});

test('an update helper the kernel cannot confine is said in red after the check', { skip: SKIP }, async () => {
  const stack = await new Stack().start({ stream: false });
  try {
    const context = await newContext(browser);
    const page = await context.newPage();
    await login(page, stack);
    // The reply of a kernel without Landlock, which this machine may not be.
    await page.route((url) => url.pathname === '/update' && url.searchParams.get('c') === 'btn_check', (route) =>
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ version: '9.9.9', ret: 99, verified: true, unconfined: 'this kernel has no Landlock' }),
      }));
    await page.goto(`${stack.base}/update.html`);
    await page.locator('#btn_check:not(.invisible)').waitFor();
    await page.click('#btn_check');
    await page.locator('#btn_dl:not(.invisible)').waitFor();
    assert.match(await page.locator('#divunconfined').innerText(),
      /^The update helper runs unconfined: this kernel has no Landlock\./);
    assert.equal(await page.locator('#divunverified').innerText(), '');
    assert.deepEqual(context.faults, []);
  } finally {
    await stack.stop();
  }
});

test('the launcher\'s report shows once: a tick for an update kept, a cross for a rollback', { skip: SKIP }, async () => {
  const cases = [
    { marker: '1,Update finished', icon: 'glyphicon-ok', info: ' Update finished', version: / \* New \*$/ },
    { marker: '0,The new version did not start; the previous one is back', icon: 'glyphicon-remove',
      info: ' Update FAIL : The new version did not start; the previous one is back', version: / \* Old \*$/ },
  ];
  for (const c of cases) {
    const stack = await new Stack().start({ stream: false, files: { '.updateinfo': `${c.marker}\n` } });
    try {
      const context = await newContext(browser);
      const page = await context.newPage();
      await login(page, stack);
      await page.goto(`${stack.base}/update.html`);
      await page.locator(`#divinfo .${c.icon}`).waitFor();
      assert.equal(await page.locator('#divinfo').innerText(), c.info, c.marker);
      assert.match(await page.locator('#currentver').innerText(), c.version);
      assert.ok(!existsSync(join(stack.dir, '.updateinfo')), 'the marker is consumed');

      await page.reload();
      await page.locator('#btn_check:not(.invisible)').waitFor();
      await waitFor('the idle text', async () =>
        (await page.locator('#divinfo').innerText()) === 'You can check for new Updates');
      assert.equal(await page.locator('#divinfo .glyphicon').count(), 0, 'shown once only');
      assert.deepEqual(context.faults, []);
    } finally {
      await stack.stop();
    }
  }
});
