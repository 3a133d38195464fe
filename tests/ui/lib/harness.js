// Starts what the page tests need: the real program on a fresh data folder (with the fake
// ipatool on its PATH), the iPhone simulator, and Debian's Chromium through playwright-core.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { chromium } = require("playwright-core");

const SOURCE = process.env.KELVANE_SOURCE || path.resolve(__dirname, "../../..");
const BIN_DIR = process.env.KELVANE_BIN_DIR || path.join(SOURCE, "build/asan/bin");
const BIN = process.env.KELVANE_BIN || path.join(BIN_DIR, "kelvane");
const FAKE_IPATOOL = process.env.FAKE_IPATOOL || path.join(BIN_DIR, "fake_ipatool");
const CHROMIUM = process.env.KELVANE_CHROMIUM || "/usr/bin/chromium";

// Lines of a child's standard output, waited for one at a time.
class Lines {
  constructor(stream) {
    this.queue = [];
    this.waiters = [];
    this.all = [];
    readline.createInterface({ input: stream }).on("line", (line) => {
      this.all.push(line);
      const w = this.waiters.shift();
      w ? w(line) : this.queue.push(line);
    });
  }
  next(ms = 60000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error("no line within " + ms + " ms; output so far:\n" + this.all.join("\n"))), ms);
      this.waiters.push((line) => { clearTimeout(t); resolve(line); });
    });
  }
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The usbmuxd + iPhone simulator, driven over its standard input.
class PhoneSim {
  static async start() {
    const sim = new PhoneSim();
    sim.dir = tempDir("kelvane-sim-");
    sim.proc = spawn("python3", [path.join(SOURCE, "tests/doubles/iphone_sim"), "--workdir", sim.dir], { stdio: ["pipe", "pipe", "inherit"] });
    sim.lines = new Lines(sim.proc.stdout);
    try {
      // It makes its pair-record certificates first, which takes a while on a busy machine.
      sim.address = JSON.parse(await sim.lines.next(120000)).address;
    } catch (e) {
      sim.proc.kill("SIGKILL");
      throw e;
    }
    return sim;
  }
  async cmd(command) {
    this.proc.stdin.write(JSON.stringify(command) + "\n");
    const answer = JSON.parse(await this.lines.next());
    if (!answer.ok) throw new Error("simulator refused " + JSON.stringify(command) + ": " + JSON.stringify(answer));
    return answer;
  }
  plug(udid, knobs = {}) { return this.cmd({ cmd: "plug", udid, ...knobs }); }
  unplug(udid) { return this.cmd({ cmd: "unplug", ...(udid ? { udid } : {}) }); }
  async stop() {
    try { this.proc.stdin.write('{"cmd":"quit"}\n'); } catch {}
    await new Promise((r) => { const t = setTimeout(() => { this.proc.kill("SIGKILL"); r(); }, 3000); this.proc.on("exit", () => { clearTimeout(t); r(); }); });
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A phone app as the simulator's installation proxy lists it.
function storeApp(bundle, name, id, version = "1.0", offloaded = false) {
  const a = { CFBundleIdentifier: bundle, CFBundleDisplayName: name, CFBundleShortVersionString: version,
    iTunesMetadata: { $plist: { itemId: id }, $fmt: "binary" } };
  if (offloaded) { a.IsDemotedApp = true; a.IsPlaceholder = true; }
  return a;
}

// The program on a fresh data folder. scenario: the fake ipatool's knobs (see its source).
class Program {
  // ipatool: false leaves it off the PATH (the setup then fetches it); prepare(p) runs before
  // the program starts (to put files into its folders).
  static async start({ scenario = {}, env = {}, sim = null, ipatool = true, prepare = null, bin = BIN } = {}) {
    const p = new Program();
    p.dir = tempDir("kelvane-ui-");
    p.data = path.join(p.dir, "data");
    p.out = path.join(p.dir, "out");
    p.library = path.join(p.data, "library");
    fs.mkdirSync(path.join(p.dir, "bin"), { recursive: true });
    if (ipatool) fs.symlinkSync(FAKE_IPATOOL, path.join(p.dir, "bin", "ipatool"));
    if (prepare) prepare(p);
    p.scenarioPath = path.join(p.dir, "scenario.json");
    fs.writeFileSync(p.scenarioPath, JSON.stringify(scenario));
    const childEnv = {
      PATH: path.join(p.dir, "bin") + ":/usr/bin:/bin",
      HOME: p.dir,
      KELVANE_DATA: p.data,
      KELVANE_OUT: p.out,
      KELVANE_NO_WINDOW: "1",
      FAKE_IPATOOL_SCENARIO: p.scenarioPath,
      // No phone unless a simulator is given: an address where nothing listens.
      USBMUXD_SOCKET_ADDRESS: sim ? sim.address : "UNIX:" + path.join(p.dir, "no-usbmuxd"),
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || "detect_leaks=0",
      ...env,
    };
    p.proc = spawn(bin, [], { env: childEnv, stdio: ["ignore", "pipe", "inherit"] });
    p.lines = new Lines(p.proc.stdout);
    for (;;) {
      const line = await p.lines.next(120000).catch((e) => { p.proc.kill("SIGKILL"); throw e; });
      const m = /^Kelvane: (http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]+))/.exec(line);
      if (m) { p.url = m[1]; p.origin = "http://127.0.0.1:" + m[2]; p.token = m[3]; break; }
    }
    return p;
  }
  async api(pathName, body = {}) {
    const r = await fetch(this.origin + "/api/" + pathName, {
      method: "POST", headers: { "X-Token": this.token, "Content-Type": "application/json" }, body: JSON.stringify(body) });
    return r.json();
  }
  async state() { return this.api("state"); }
  async waitState(done, ms = 120000) {
    const until = Date.now() + ms;
    let s;
    while (Date.now() < until) {
      s = await this.state();
      if (done(s)) return s;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error("state not reached: " + JSON.stringify(s).slice(0, 2000));
  }
  async stop() {
    if (this.proc.exitCode === null) {
      this.proc.kill("SIGTERM");
      await new Promise((r) => { const t = setTimeout(() => { this.proc.kill("SIGKILL"); r(); }, 5000); this.proc.on("exit", () => { clearTimeout(t); r(); }); });
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

let browserPromise = null;
function browser() {
  browserPromise ??= chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });
  return browserPromise;
}
async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// A fresh browser page. Every request that would leave 127.0.0.1 is recorded and answered
// locally (Apple's artwork host gets an empty 404), so the tests never reach the network.
async function openPage({ width = 1440, height = 1000, colorScheme = "light", locale = "ru-RU", reducedMotion = "reduce" } = {}) {
  const context = await (await browser()).newContext({ viewport: { width, height }, colorScheme, locale, reducedMotion });
  const page = await context.newPage();
  // Waits end when their state comes; the limit only catches a page that never gets there,
  // and the program under the sanitizers on a busy machine may take many seconds.
  page.setDefaultTimeout(120000);
  page.outside = [];
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  // Missing icons (404) are expected: the tile shows the letter instead.
  page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) page.errors.push(m.text()); });
  await context.route((url) => !/^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?\//.test(url.href), (route) => {
    page.outside.push(route.request().url());
    route.fulfill({ status: 404, body: "" });
  });
  page.closeAll = () => context.close();
  // While working on the page: KELVANE_UI_PAGE=<joined index.html> serves that file in place
  // of the one built into the program (placeholders filled as the program fills them).
  if (process.env.KELVANE_UI_PAGE) {
    await context.route(/\/\?t=[0-9a-f]+$/, (route) => {
      const token = /t=([0-9a-f]+)/.exec(route.request().url())[1];
      const html = fs.readFileSync(process.env.KELVANE_UI_PAGE, "utf8").replace("{{TOKEN}}", token)
        .replace("{{THEME}}", "system").replace("{{LANG}}", "");
      route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html });
    });
  }
  return page;
}

// A small IPA (app bundle with Info.plist, SINF and purchase record), written by Python's
// zipfile so that the tests need nothing else.
function writeIpa(file, { bundle, name, version = "1.0", appleId = "buyer@example.com", id = 42 }) {
  const plist = (body) => `<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>${body}</dict></plist>`;
  const entries = {
    "Payload/App.app/Info.plist": plist(`<key>CFBundleIdentifier</key><string>${bundle}</string><key>CFBundleDisplayName</key>` +
      `<string>${name}</string><key>CFBundleShortVersionString</key><string>${version}</string><key>CFBundleExecutable</key><string>App</string>`),
    "Payload/App.app/App": "x".repeat(200000),
    "Payload/App.app/SC_Info/App.sinf": "SINF-" + bundle,
    "iTunesMetadata.plist": plist(`<key>com.apple.iTunesStore.downloadInfo</key><dict><key>accountInfo</key><dict><key>AppleID</key>` +
      `<string>${appleId}</string></dict></dict><key>itemId</key><integer>${id}</integer>`),
  };
  const script = "import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w')\nfor k,v in json.load(sys.stdin).items(): z.writestr(k,v)\nz.close()\n";
  require("node:child_process").execFileSync("python3", ["-c", script, file], { input: JSON.stringify(entries) });
}

// Answers the page's state polls with `make(realState)` (or a fixed document): parts the
// running program does not produce, or states it cannot be driven into, are crafted here.
// Its goodbye beacon is kept in the page, so that closing the test page does not end the
// program that the next test uses, and its settings are recorded, not saved.
async function craftState(page, make) {
  await page.addInitScript(() => { navigator.sendBeacon = (url) => { window.goodbyeSent = url; return true; }; });
  // Nor do its saved settings reach the program.
  page.settingsSaved = [];
  await page.route("**/api/settings", (route) => {
    page.settingsSaved.push(JSON.parse(route.request().postData()));
    route.fulfill({ json: { ok: true } });
  });
  await page.route("**/api/state", async (route) => {
    let real = {};
    try { real = await (await route.fetch()).json(); } catch {}
    const doc = typeof make === "function" ? make(real) : make;
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(doc) });
  });
}

// Waits until the page has applied a state poll sent after this call. A poll already on its way
// may carry a document made before the test changed it, so the one applied next is not enough.
async function nextPoll(page) {
  await page.evaluate(() => new Promise((resolve) => {
    const start = sentCount;
    const t = setInterval(() => { if (appliedCount > start) { clearInterval(t); resolve(); } }, 20);
  }));
}

// A fresh page of the running program `app` that shows `state` (a document, or a function of
// the program's own), once the first poll has been applied.
async function showState(app, state, opts = {}) {
  const page = await openPage(opts);
  await craftState(page, state);
  await page.goto(app.url);
  await page.waitForFunction(() => appliedCount > 0);
  return page;
}

// Every text node and translatable attribute with Cyrillic in it.
// Russian left in English mode, apart from what the user or Apple named (marked translate="no").
const cyrillicLeft = (page) => page.evaluate(() => {
  const out = [];
  const w = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let n = w.nextNode(); n; n = w.nextNode()) {
    if (n.nodeType === 3) { if (/[А-Яа-яЁё]/.test(n.data) && n.parentNode.nodeName !== "SCRIPT" && !n.parentNode.closest("[translate=no]")) out.push(n.data.trim()); }
    else for (const a of ["placeholder", "title", "aria-label"]) { const v = n.getAttribute(a); if (v && /[А-Яа-яЁё]/.test(v)) out.push(a + "=" + v); }
  }
  return out;
});

// The serious and critical accessibility violations axe-core finds on the page now, once the
// sections have risen in ("rule: element, element").
async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof axe !== "undefined"))) await page.evaluate(fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8"));
  await page.waitForTimeout(600);
  await page.waitForFunction(() => document.getAnimations()
    .every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity));
  const result = await page.evaluate(() => axe.run(document, { resultTypes: ["violations"] }));
  return result.violations.filter((x) => x.impact === "serious" || x.impact === "critical")
    .map((x) => `${x.id}: ${x.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// Checks every state document that the program sends the page against the state schema (the
// contract test's, tests/api/state_schema.json); the faults collect in the returned list.
function checkStates(page) {
  const { checkSchema } = require("./schema");
  const schema = JSON.parse(fs.readFileSync(path.join(SOURCE, "tests/api/state_schema.json"), "utf8"));
  const faults = [];
  page.on("response", async (r) => {
    if (!r.url().endsWith("/api/state") || r.status() !== 200) return;
    let doc;
    try { doc = await r.json(); } catch { return; }
    for (const f of checkSchema(schema, doc)) if (!faults.includes(f)) faults.push(f);
  });
  return faults;
}

module.exports = { axeViolations, checkStates, BIN_DIR, FAKE_IPATOOL, SOURCE, PhoneSim, Program, storeApp, openPage, closeBrowser, tempDir, writeIpa, craftState, nextPoll, showState, cyrillicLeft };
