// Benchmark of the page in Chromium: one poll-and-redraw with a large state (500 library
// files, 1,000 catalog apps, 300 phone apps), and the size of the page the program sends.
//   node bench/ui/redraw.js        (after scripts/test.sh or tests/ui/run.sh installed the npm packages)
"use strict";
const path = require("node:path");
const zlib = require("node:zlib");
const { Program, openPage, closeBrowser, craftState } = require(path.join(__dirname, "../../tests/ui/lib/harness"));
const { filledState } = require(path.join(__dirname, "../../tests/ui/lib/states"));

const ROUNDS = Number(process.env.ROUNDS || 40);

function bigState(round) {
  const catalog = Array.from({ length: 1000 }, (_, i) => ({
    id: 100000 + i, name: "Catalog app " + i, bundle: "com.example.catalog" + i, category: ["bank", "social", "other", "ai"][i % 4] }));
  const owned = {};
  catalog.forEach((a, i) => { if (i % 3) owned[a.id] = i % 3 === 1; });
  const installed = {};
  for (let i = 0; i < 300; i++) installed["com.example.phone" + i] = "1." + (i % 7);
  const files = Array.from({ length: 500 }, (_, i) => ({
    name: `App ${i}_${300000 + i}_abcd1234.ipa`, path: `/home/u/.config/Kelvane/library/App ${i}_${300000 + i}_abcd1234.ipa`,
    size: 50_000_000 + i * 1000, modified: 1_700_000_000 + i, appleId: "an***@example.com", bundle: "com.example.lib" + i,
    version: "2." + (i % 9), title: "Library app " + i, library: i % 10 !== 0 }));
  // One download running: its progress changes every poll, as it does while the user waits.
  // It knows its size, so its line carries share, speed and time left.
  const jobs = [{ id: 1, kind: "download", title: "Catalog app 1", stage: "download", pct: -1, bytes: round * 1_000_000, total: 300_000_000,
    speed: 2_000_000 + round * 1000, done: false }];
  return filledState({ catalog: { list: catalog, owned, left: 0, phoneLeft: 0 }, installed, files, jobs,
    downloaded: catalog.slice(0, 50).map((a) => a.id) });
}

const phoneApps = Array.from({ length: 300 }, (_, i) => ({ id: 400000 + i, bundle: "com.example.phone" + i, name: "Phone app " + i, version: "1." + (i % 7), offloaded: i % 25 === 0 }));

function stats(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${q(0.5).toFixed(2)} ms, p95 ${q(0.95).toFixed(2)} ms, max ${s[s.length - 1].toFixed(2)} ms`;
}

(async () => {
  const app = await Program.start();
  try {
    // The bytes on the wire, as a browser asks for the page (fetch() would hide the encoding).
    const wire = await new Promise((resolve, reject) => {
      require("node:http").get(app.url, { headers: { "Accept-Encoding": "gzip, deflate, br" } }, (res) => {
        const parts = [];
        res.on("data", (d) => parts.push(d));
        res.on("end", () => resolve({ bytes: Buffer.concat(parts), encoding: res.headers["content-encoding"] || "none" }));
      }).on("error", reject);
    });
    const plain = wire.encoding === "gzip" ? zlib.gunzipSync(wire.bytes)
      : wire.encoding === "br" ? zlib.brotliDecompressSync(wire.bytes) : wire.bytes;
    console.log(`page: ${wire.bytes.length} bytes transferred (content encoding: ${wire.encoding}), ${plain.length} bytes as a document`);

    const page = await openPage({ width: 1440, height: 1000 });
    await craftState(page, bigState(0));
    await page.route("**/api/phone-apps", (r) => r.fulfill({ json: { ok: true, skipped: 0, apps: phoneApps } }));
    await page.goto(app.url);
    await page.waitForFunction(() => appliedCount > 0);
    await page.click("#tab-phone");
    await page.waitForFunction(() => phone.list);
    await page.click("#tab-popular");
    // The timers of the page stop; the rounds below are the only redraws.
    await page.evaluate(() => { for (let i = 1; i < 10000; i++) clearInterval(i); });

    const texts = Array.from({ length: ROUNDS }, (_, i) => JSON.stringify(bigState(i + 1)));
    console.log(`state document: ${texts[0].length} bytes`);
    for (const lang of ["ru", "en"]) {
      if (lang === "en") await page.click("[data-lang-btn=en]");
      const times = await page.evaluate((texts) => {
        const changed = [], same = [];
        for (const text of texts) {
          // Parse, apply and redraw, then lay out: everything a poll costs before the next frame.
          let t = performance.now();
          S = JSON.parse(text);
          render();
          void document.body.offsetHeight;
          changed.push(performance.now() - t);
          t = performance.now();
          S = JSON.parse(text);
          render();
          void document.body.offsetHeight;
          same.push(performance.now() - t);
        }
        return { changed, same };
      }, texts);
      console.log(`poll-and-redraw (${lang}), state changed: ${stats(times.changed)}`);
      console.log(`poll-and-redraw (${lang}), state unchanged: ${stats(times.same)}`);
    }
    await page.closeAll();
  } finally {
    await closeBrowser();
    await app.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
