// The page under its script policy in Chromium: the one inline script runs (allowed by its
// hash), while script that reaches the page any other way does not.
"use strict";
const { it, after } = require("node:test");
const assert = require("node:assert/strict");
const { Program, openPage, closeBrowser } = require("./lib/harness");

after(closeBrowser);

it("runs its own script and refuses inline handlers and injected scripts", async () => {
  const app = await Program.start();
  const page = await openPage();
  try {
    await page.addInitScript(() => {
      window.violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective));
    });
    const res = await page.goto(app.url);
    const policy = res.headers()["content-security-policy"];
    const scriptSrc = /script-src ([^;]*)/.exec(policy)[1];
    assert.match(scriptSrc, /^'sha256-[A-Za-z0-9+/]{43}='$/, policy);
    // The page works: its state polls arrive and its handlers answer a click.
    await page.waitForFunction(() => appliedCount > 1, null, { timeout: 60000 });
    await page.click("#tab-owned");
    await page.waitForSelector("#tab-owned[aria-selected=true]");
    assert.deepEqual(await page.evaluate(() => window.violations), []);
    assert.deepEqual(page.errors, []);

    // What a missed escape would put into the page.
    await page.evaluate(() => {
      const box = document.createElement("div");
      box.innerHTML = '<img src="/nothing.png" onerror="window.ran = 1"><a id="x" href="#" onclick="window.ran = 2">x</a>';
      document.body.append(box);
      const s = document.createElement("script");
      s.textContent = "window.ran = 3";
      document.body.append(s);
    });
    await page.click("#x");
    await page.waitForFunction(() => window.violations.length >= 3);
    assert.equal(await page.evaluate(() => window.ran), undefined);
  } finally {
    await page.closeAll();
    await app.stop();
  }
});
