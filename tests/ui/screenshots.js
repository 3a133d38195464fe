// Screenshots of the page in telling states, at three widths, light and dark, Russian and
// English, into the folder given as the first argument. Run by scripts/screenshots.sh.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { Program, PhoneSim, storeApp, openPage, closeBrowser, craftState } = require("./lib/harness");
const { catalogApps } = require("./lib/states");

const out = process.argv[2] || path.resolve(__dirname, "../../build/screenshots");
fs.mkdirSync(out, { recursive: true });

// Library files as the state lists them (their icons are missing, so the tiles show letters).
const libraryFiles = (dir) => [
  ["Alpha Bank", "com.example.alpha", "2.0", 84_000_000], ["Beta Social", "com.example.beta", "5.1", 52_000_000], ["ВКонтакте", "com.vk.vkclient", "8.0", 310_000_000],
].map(([title, bundle, version, size]) => ({ name: title + ".ipa", path: "/lib/" + title + ".ipa", size, modified: 1, appleId: "an***@example.com", bundle, version, title, library: true }))
  .concat([{ name: "Notes Pro.ipa", path: dir + "/Notes Pro.ipa", size: 12_000_000, modified: 1, bundle: "com.example.notes", version: "4.1", title: "Notes Pro", library: false }]);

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
      ["setup-running", (s) => ({ ...s, setup: { ipatool: true, apple: "missing", ok: false, platform: "windows" },
        jobs: [...(s.jobs || []), { id: 92, kind: "setup", title: "Установка компонентов", stage: "apple-download", pct: 45, bytes: 90_000_000, done: false }] }), null, "#s00"],
      ["library-selection", (s) => ({ ...s, catalog: catalog(0), files: libraryFiles(s.dir),
        jobs: [...(s.jobs || []), { id: 93, kind: "download", title: "Beta Social", stage: "done", pct: 100, bytes: 52_000_000, done: true, file: "/lib/Beta Social.ipa" }] }),
        "signin", "#s04", async (page) => { await page.locator("#lib-rows .lib-pick").nth(0).check(); await page.locator("#lib-rows .lib-pick").nth(2).check(); }],
      ["failed-job", (s) => ({ ...s, catalog: catalog(0), jobs: [...(s.jobs || []),
        { id: 94, kind: "install", title: "Alpha Bank", stage: "upload", pct: 40, bytes: 0, done: true, file: "/lib/Alpha Bank.ipa", account: "an***@example.com",
          error: "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт USB, отключите VPN и антивирус, затем повторите." },
        { id: 95, kind: "download", title: "Gamma", stage: "download", pct: 62, bytes: 40_000_000, done: false, account: "an***@example.com" },
        { id: 96, kind: "download", title: "Beta Social", stage: "done", pct: 100, bytes: 52_000_000, done: true, file: "/lib/Beta Social.ipa",
          account: "an***@example.com", note: "Файл скачан. Подключите iPhone и нажмите «Установить»." }] }), "signin", "#tasks"],
      ["ipatool-avoided", (s) => ({ ...s, ipatool: { ...s.ipatool, version: "2.6.0", avoided: true }, setup: { ...s.setup, ok: false },
        account: { known: true, loggedIn: false, info: null },
        profiles: { active: "aaaaaaaaaaaa", list: [{ id: "aaaaaaaaaaaa", name: "A. L.", email: "an***@example.com", signInExpired: true },
          { id: "bbbbbbbbbbbb", label: "Рабочий", name: "B. R.", email: "bo***@example.com", signInExpired: true }] } }), null, "#s00"],
      ["phone-locked", (s) => ({ ...s, device: { connected: true, udid: "u1", problem: "locked" }, installed: null }), null, "#s03"],
      ["progress", (s) => ({ ...s, catalog: catalog(0), setup: { ...s.setup, ipatool: false, ok: false },
        jobs: [...(s.jobs || []),
          { id: 80, kind: "setup", title: "Установка компонентов", stage: "ipatool", pct: 40, bytes: 7_500_000, total: 18_800_000, speed: 1_900_000, done: false },
          { id: 81, kind: "download", title: "ВКонтакте", stage: "download", pct: -1, bytes: 120_000_000, total: 310_000_000, speed: 4_200_000, done: false, account: "an***@example.com" },
          { id: 82, kind: "download", title: "Gamma", stage: "finish", pct: -1, bytes: 64_000_000, total: 64_000_000, done: false, account: "an***@example.com" },
          { id: 83, kind: "download", title: "Beta Social", stage: "download", pct: -1, bytes: 0, done: false, account: "an***@example.com" },
          { id: 84, kind: "install", title: "Alpha Bank", stage: "done", pct: 100, bytes: 0, done: true, file: "/lib/Alpha Bank.ipa",
            account: "an***@example.com", note: "Установлено на Test iPhone" }] }), "signin", "#tasks"],
      ["code-form", (s) => ({ ...s, account: { known: true, loggedIn: false, info: null }, login: { phase: "need_code", message: "Код подтверждения не подошёл. Запросите новый." } }),
        null, "#s01", (page) => page.evaluate(() => { acct.creds = { email: "ann@example.com", password: "x" }; render(); })],
      ["update-strip", (s) => ({ ...s, update: { version: "1.7.0", auto: true, pct: 0, error: "Не удалось скачать обновление. Проверьте интернет или скачайте программу с сайта https://kelvane.example" } })],
    ];
    // SHOTS=name,name limits the run to those states.
    const only = process.env.SHOTS ? process.env.SHOTS.split(",") : null;
    for (const [name, overlay, needs, click, prepare] of states) {
      if (only && !only.includes(name)) continue;
      if (needs === "signin") {
        const s = await app.state();
        if (!s.account.loggedIn) {
          await app.api("login", { email: "ann@example.com", password: "pw" });
          await app.waitState((x) => x.account.loggedIn && x.device.name, 120000);
        }
      }
      for (const width of [1440, 900, 600]) {
        for (const theme of ["light", "dark"]) {
          const page = await openPage({ width, height: 900, colorScheme: theme });
          await craftState(page, overlay);
          await page.goto(app.url);
          await page.waitForFunction(() => appliedCount > 0);
          if (click && click.startsWith("#tab-")) { await page.click(click); await page.waitForFunction(() => phone.list || currentTab !== "phone"); }
          else if (click) await page.locator(click).scrollIntoViewIfNeeded();
          if (prepare) await prepare(page);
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
