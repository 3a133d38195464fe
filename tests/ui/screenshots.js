// Screenshots of the page in telling states, at three widths, light and dark, Russian and
// English, into the folder given as the first argument. Run by scripts/screenshots.sh.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { Program, PhoneSim, storeApp, openPage, closeBrowser, craftState } = require("./lib/harness");
const { catalogApps } = require("./lib/states");

const out = process.argv[2] || path.resolve(__dirname, "../../build/screenshots");
fs.mkdirSync(out, { recursive: true });

const catalog = (left) => ({ list: catalogApps, owned: left ? { 1001: true } : { 1001: true, 1003: false, 564177498: true }, left, phoneLeft: 0 });

(async () => {
  const sim = await PhoneSim.start();
  await sim.plug("u1", { apps: [storeApp("com.example.alpha", "Alpha Bank", 1001, "2.0"), storeApp("com.example.notes", "Notes Pro", 3001, "4.1"),
    storeApp("com.example.cloudy", "Cloudy", 3002, "1.0", true)] });
  const app = await Program.start({ sim, scenario: { accounts: { "ann@example.com": { password: "pw", name: "Ann Lee" } }, owned: [1001, 3001] } });
  try {
    // Each state: what is laid over the program's own document, and what to do on the page.
    const states = [
      ["signed-out", (s) => s],
      ["signing-in", (s) => ({ ...s, login: { phase: "working" } })],
      ["catalog-checking", (s) => ({ ...s, catalog: catalog(2) }), "signin"],
      ["iphone-apps", (s) => ({ ...s, catalog: catalog(0) }), "signin", "#tab-phone"],
      ["install-running", (s) => ({ ...s, catalog: catalog(0), jobs: [...(s.jobs || []),
        { id: 90, kind: "install", title: "ВКонтакте", stage: "upload", pct: 60, bytes: 0, done: false, account: "an***@example.com" },
        { id: 91, kind: "download", title: "Beta Social", stage: "download", pct: 35, bytes: 31_000_000, done: false }] }), "signin"],
    ];
    // SHOTS=name,name limits the run to those states.
    const only = process.env.SHOTS ? process.env.SHOTS.split(",") : null;
    for (const [name, overlay, needs, click] of states) {
      if (only && !only.includes(name)) continue;
      if (needs === "signin") {
        const s = await app.state();
        if (!s.account.loggedIn) {
          await app.api("login", { email: "ann@example.com", password: "pw" });
          await app.waitState((x) => x.account.loggedIn && x.device.name, 60000);
        }
      }
      for (const width of [1440, 900, 600]) {
        for (const theme of ["light", "dark"]) {
          const page = await openPage({ width, height: 900, colorScheme: theme });
          await craftState(page, overlay);
          await page.goto(app.url);
          await page.waitForFunction(() => appliedCount > 0);
          if (click) { await page.click(click); await page.waitForFunction(() => phone.list || currentTab !== "phone"); }
          for (const lang of ["ru", "en"]) {
            await page.evaluate((lang) => { if (LANG !== lang) setLang(lang); }, lang);
            await page.waitForTimeout(700);
            const file = path.join(out, `${name}-${width}-${theme}-${lang}.png`);
            await page.screenshot({ path: file, fullPage: true });
          }
          await page.closeAll();
        }
      }
      console.log("screenshots of", name);
    }
  } finally {
    await closeBrowser();
    await app.stop();
    await sim.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
