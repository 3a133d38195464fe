// The lower half of the page doing its work in Chromium against the real program: the fake
// ipatool answers for Apple and GitHub's release downloads come from a local server, the
// simulator is the iPhone.
"use strict";
const { describe, it, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { execFileSync, spawn } = require("node:child_process");
const net = require("node:net");
const { createHash } = require("node:crypto");
const { BIN_DIR, FAKE_IPATOOL, checkStates, Program, PhoneSim, openPage, closeBrowser, writeIpa, tempDir } = require("./lib/harness");

after(closeBrowser);

const accounts = { "ann@example.com": { password: "pw-1", name: "Ann Lee" } };
const text = (page, sel) => page.locator(sel).innerText();
const waitText = (page, sel, want, timeout = 60000) => page.waitForFunction(([sel, want]) => {
  const el = document.querySelector(sel);
  return el && (want.startsWith("/") ? new RegExp(want.slice(1, -1), "i").test(el.innerText) : el.innerText.trim() === want);
}, [sel, want], { timeout, polling: 100 });

// Answers `bytes` in `pieces` parts `ms` apart, so that a download's progress shows on the way.
function trickle(res, bytes, pieces, ms) {
  res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": bytes.length });
  const step = Math.ceil(bytes.length / pieces);
  let i = 0;
  const t = setInterval(() => {
    res.write(bytes.subarray(i * step, (i + 1) * step));
    if (++i === pieces) { clearInterval(t); res.end(); }
  }, ms);
}

// Library files of one Apple ID, written straight into the program's library folder.
function libraryIpas(dir, names) {
  fs.mkdirSync(dir, { recursive: true });
  names.forEach((name, i) => writeIpa(path.join(dir, `${name}_${900 + i}_ann12345.ipa`),
    { bundle: "com.example." + name.toLowerCase(), name, version: "1.0", appleId: "ann@example.com", id: 900 + i }));
}

describe("with the simulated iPhone", () => {
  it("follows the iPhone as it is plugged, locked, unlocked and unplugged", async () => {
    const sim = await PhoneSim.start();
    const app = await Program.start({ sim, scenario: { accounts } });
    const page = await openPage();
    const faults = checkStates(page);   // every state document on the way meets the contract
    try {
      await page.goto(app.url);
      await waitText(page, "#dev-name", "iPhone не найден");
      assert.equal(await page.locator("#st-phone").getAttribute("title"), "не подключён");
      assert.equal(await text(page, "#dev-line"), "Подключите iPhone кабелем.");
      await sim.plug("u1", { locked: true });
      await waitText(page, "#dev-name", "iPhone подключён");
      assert.equal(await text(page, "#dev-line"), "Разблокируйте iPhone.");
      assert.equal(await page.locator("#st-phone").getAttribute("title"), "заблокирован");
      assert.equal(await text(page, "#dev-tag"), "Заблокирован");
      assert.equal(await page.locator("#dev-check").isVisible(), true);
      await sim.cmd({ cmd: "phone", udid: "u1", locked: false });
      await waitText(page, "#dev-name", "Test iPhone");
      assert.equal(await page.locator("#st-phone").getAttribute("title"), "Test iPhone · iOS 17.5.1");
      assert.equal(await text(page, "#fig-phone .fig-v"), "iOS 17.5.1");
      await waitText(page, "#dev-grid", "/Приложений\\s*0/");
      assert.match(await text(page, "#dev-grid"), /Имя\s*Test iPhone\s*Модель\s*iPhone 14 Pro\s/i);
      await sim.unplug("u1");
      await waitText(page, "#dev-name", "iPhone не найден");
      assert.equal(await page.locator("#st-phone").getAttribute("title"), "не подключён");
      assert.deepEqual(page.errors, []);
      assert.deepEqual(faults, []);
    } finally {
      await page.closeAll();
      await app.stop();
      await sim.stop();
    }
  });

  it("installs one file, then three selected in order with one bar each, and keeps a failed install until cleared", async () => {
    const sim = await PhoneSim.start();
    await sim.plug("u1", { install_step_delay: 0.15 });
    const names = ["Alpha", "Beta", "Gamma", "Delta"];
    const app = await Program.start({ sim, scenario: { accounts }, prepare: (p) => libraryIpas(p.library, names) });
    const page = await openPage();
    const faults = checkStates(page);   // every state document on the way meets the contract
    const installed = async () => (await sim.cmd({ cmd: "installs", udid: "u1" })).installs.map((i) => i.PackagePath);
    try {
      await page.goto(app.url);
      await page.waitForFunction(() => document.querySelectorAll("#lib-rows .lib-row").length === 4, null, { timeout: 120000 });
      const row = (name) => page.locator("#lib-rows > div", { hasText: name });
      await row("Delta").locator("[data-act=file-install]:enabled").waitFor({ timeout: 120000 });
      await row("Delta").locator("[data-act=file-install]").click();
      await page.locator("#task-rows .job").waitFor();
      // The finished install stays with its note until cleared.
      await waitText(page, "#task-rows .note", "Установлено на Test iPhone", 120000);
      assert.equal(await text(page, "#task-rows .job-status"), "Готово");
      assert.equal(await page.locator("#task-rows .app-name").innerText(), "Delta");
      assert.deepEqual(await installed(), ["PublicStaging/com.example.delta.ipa"]);
      await page.click("#tasks-clear");
      await page.waitForSelector("#tasks-empty:not([hidden])");
      await row("Delta").locator(".tag", { hasText: "На iPhone" }).waitFor({ timeout: 120000 });

      for (const name of ["Beta", "Alpha", "Gamma"]) await row(name).locator(".lib-pick").check();
      assert.equal(await text(page, "#sel-count"), "3");
      // Every running job has exactly one bar, whatever its stage ("1": one bar, still running).
      const bars = [];
      const sample = setInterval(() => page.$$eval("#task-rows .job", (jobs) => jobs.filter((j) => j.querySelector(".spin")).map((j) => j.querySelectorAll(".bar").length))
        .then((b) => bars.push(...b), () => {}), 150);
      await page.click("#sel-install");
      await page.waitForSelector("#sel-bar", { state: "hidden" });
      await page.waitForFunction(() => document.querySelectorAll("#task-rows .job").length >= 1);
      await page.waitForFunction(() => document.querySelectorAll("#task-rows .job .note").length === 3 && !document.querySelector("#task-rows .spin"),
        null, { timeout: 180000 });
      clearInterval(sample);
      assert.ok(bars.length > 0 && bars.every((b) => b === 1), JSON.stringify(bars));
      assert.equal(await page.locator("#task-rows .job .bar").count(), 0, "finished installs show no bar");
      await page.click("#tasks-clear");
      await page.waitForSelector("#tasks-empty:not([hidden])");
      const shown = (await page.$$eval("#lib-rows .app-name", (e) => e.map((x) => x.textContent))).filter((n) => n !== "Delta");
      assert.deepEqual((await installed()).slice(1), shown.map((n) => `PublicStaging/com.example.${n.toLowerCase()}.ipa`),
        "the library's order, not the order of ticking");

      // The phone's list is read again after the installs; then a second install asks first.
      await row("Alpha").locator(".tag", { hasText: "На iPhone" }).waitFor({ timeout: 120000 });
      await sim.cmd({ cmd: "phone", udid: "u1", install_error: { Error: "APIInternalError", ErrorDescription: "Test failure" } });
      await row("Alpha").locator("[data-act=file-install]").click();
      await page.waitForSelector("#dlg.open");
      assert.match(await text(page, "#dlg-text"), /уже есть на iPhone/);
      await page.click("#dlg-ok");
      await waitText(page, "#task-rows .job-status", "Ошибка", 120000);
      assert.match(await text(page, "#task-rows .err"), /APIInternalError/);
      await page.waitForTimeout(3000);
      assert.equal(await page.locator("#task-rows .job").count(), 1, "the failure stays");
      await page.click("#tasks-clear");
      await page.waitForSelector("#tasks-empty:not([hidden])");
      assert.deepEqual(page.errors, []);
      assert.deepEqual(faults, []);
    } finally {
      await page.closeAll();
      await app.stop();
      await sim.stop();
    }
  });
});

describe("without a phone", () => {
  it("cancels a running download from the task list", async () => {
    const app = await Program.start({ scenario: { accounts, owned: [564177498], downloadSize: 4_000_000, downloadMillis: 60000 } });
    const page = await openPage();
    const faults = checkStates(page);   // every state document on the way meets the contract
    try {
      assert.deepEqual(await app.api("login", { email: "ann@example.com", password: "pw-1" }), { ok: true });
      await app.waitState((s) => s.account.loggedIn, 120000);
      await page.goto(app.url);
      assert.deepEqual(await app.api("download", { id: 564177498, name: "ВКонтакте" }), { ok: true });
      await waitText(page, "#task-rows .job-status", "/^Скачивание/");
      assert.equal(await text(page, "#tasks-count"), "1 в работе");
      await page.click("#task-rows [data-act=job-cancel]");
      await waitText(page, "#task-rows .job-status", "Отменено", 120000);
      assert.equal(await page.locator("#task-rows .spin").count(), 0);
      assert.equal(await page.locator("#tasks-clear").isVisible(), true);
      assert.equal(await page.locator("#lib-rows .lib-row").count(), 0, "nothing reached the library");
      assert.deepEqual(page.errors, []);
      assert.deepEqual(faults, []);
    } finally {
      await page.closeAll();
      await app.stop();
    }
  });

  it("shows a download's share of the listing's size, its speed and the finishing step, and bytes alone without a size", async () => {
    // Apple's lookup service: it knows the size of one app.
    const size = 4_000_000;
    const lookup = http.createServer((req, res) => {
      const id = new URL(req.url, "http://x").searchParams.get("id");
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ results: id === "564177498" ? [{ trackId: 564177498, fileSizeBytes: String(size) }] : [] }));
    });
    await new Promise((r) => lookup.listen(0, "127.0.0.1", r));
    const app = await Program.start({ env: { KELVANE_LOOKUP_API: `http://127.0.0.1:${lookup.address().port}` },
      scenario: { accounts, owned: [564177498, 777], downloadSize: size, downloadMillis: 20000 } });
    const page = await openPage();
    const faults = checkStates(page);   // every state document on the way meets the contract
    try {
      assert.deepEqual(await app.api("login", { email: "ann@example.com", password: "pw-1" }), { ok: true });
      await app.waitState((s) => s.account.loggedIn, 120000);
      await page.goto(app.url);
      assert.deepEqual(await app.api("download", { id: 564177498, name: "ВКонтакте" }), { ok: true });
      await waitText(page, "#task-rows .job-status", "/^Скачивание · \\d+\\.\\d из 3\\.8 МБ · \\d+% · [\\d.]+ [КМ]Б\\/с · ещё \\d+ с$/", 120000);
      // After the last byte, while ipatool writes the file, the step is named.
      await app.waitState((s) => s.jobs.some((j) => j.stage === "finish" && j.total === size && j.bytes === size), 120000);
      await app.waitState((s) => s.jobs.some((j) => j.stage === "done"), 120000);
      assert.deepEqual(await app.api("download", { id: 777, name: "Other" }), { ok: true });
      await waitText(page, "#task-rows [data-key] .job-status", "/^Скачивание · [\\d.]+ МБ · [\\d.]+ [КМ]Б\\/с$/", 120000);
      const job = (await app.state()).jobs.find((j) => j.title === "Other");
      assert.equal(job.total, undefined, "no size known");
      assert.deepEqual(page.errors, []);
      assert.deepEqual(faults, []);
    } finally {
      await page.closeAll();
      await app.stop();
      lookup.close();
    }
  });

  it("runs the setup on Linux: ipatool fetched from the release server, its tile following the stages", async () => {
    // GitHub's latest release, served slowly enough that the download stage shows.
    const dir = tempDir("kelvane-release-");
    fs.mkdirSync(path.join(dir, "t"));
    fs.copyFileSync(FAKE_IPATOOL, path.join(dir, "t", "ipatool-2.1.4-linux-amd64"));
    execFileSync("tar", ["-czf", path.join(dir, "a.tar.gz"), "-C", path.join(dir, "t"), "ipatool-2.1.4-linux-amd64"]);
    const archive = fs.readFileSync(path.join(dir, "a.tar.gz"));
    const name = "ipatool-2.1.4-linux-amd64.tar.gz";
    const server = http.createServer((req, res) => {
      const base = "http://127.0.0.1:" + server.address().port;
      if (req.url === "/repos/kelvane-test/ipatool/releases") {
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify([{ tag_name: "v2.1.4", draft: false, prerelease: false,
          assets: [{ name, size: archive.length, browser_download_url: base + "/dl/" + name,
            digest: "sha256:" + createHash("sha256").update(archive).digest("hex") }] }]));
      } else if (req.url === "/dl/" + name) {
        trickle(res, archive, 10, 300);
      } else { res.statusCode = 404; res.end(); }
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const app = await Program.start({ ipatool: false, scenario: { accounts },
      env: { KELVANE_GITHUB_API: "http://127.0.0.1:" + server.address().port, KELVANE_IPATOOL_OWNER: "kelvane-test" },
      prepare: (p) => fs.writeFileSync(path.join(p.dir, "bin", "usbmuxd"), "#!/bin/sh\n", { mode: 0o755 }) });
    const page = await openPage();
    const faults = checkStates(page);   // every state document on the way meets the contract
    try {
      await page.goto(app.url);
      await page.waitForSelector("#s00:not([hidden])");
      assert.equal(await page.locator("#st-comp").getAttribute("title"), "не готовы");
      assert.equal(await text(page, "#comp-tiles"), "ipatool\nСкачивание · 18 МБ");
      assert.equal(await page.locator("#comp-tiles [data-key=apple]").count(), 0, "no driver tile on Linux");
      assert.equal(await text(page, "#comp-btn"), "Установить");
      await page.click("#comp-btn");
      await waitText(page, "#comp-tiles", "ipatool\nСкачивание…");
      assert.equal(await text(page, "#comp-btn"), "Установка…");
      assert.equal(await page.locator("#comp-btn").isDisabled(), true);
      assert.equal(await page.locator("#st-comp").getAttribute("title"), "ставятся…");
      // The bar fills as the bytes arrive.
      await page.waitForFunction(() => parseFloat(document.querySelector("#comp-tiles .comp-bar > i").style.width) > 0, null, { timeout: 60000, polling: 100 });
      await page.waitForSelector("#s00", { state: "hidden", timeout: 120000 });
      assert.equal(await page.locator("#st-comp").getAttribute("title"), "готовы");
      assert.equal(await page.locator("#task-rows .job").count(), 0, "the setup is not a task");
      // The fetched ipatool is the one the program now uses.
      const s = await app.state();
      assert.equal(s.ipatool.ready, true);
      assert.match(s.ipatool.path, /tools/);
      assert.deepEqual(page.errors, []);
      assert.deepEqual(faults, []);
    } finally {
      await page.closeAll();
      await app.stop();
      server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

const freePort = () => new Promise((r) => { const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => r(p)); }); });

// A loopback maker's service: nginx with a fresh certificate serving `www`, as the service
// tests run it. Returns {base, pin, stop}.
async function startService(work, www) {
  fs.mkdirSync(path.join(work, "temp"), { recursive: true });
  const key = path.join(work, "key.pem"), cert = path.join(work, "cert.pem");
  execFileSync("openssl", ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key], { stdio: "ignore" });
  execFileSync("openssl", ["req", "-x509", "-key", key, "-out", cert, "-days", "2", "-subj", "/CN=kelvane-service", "-batch"], { stdio: "ignore" });
  const port = await freePort();
  const t = (d) => path.join(work, "temp", d);
  fs.writeFileSync(path.join(work, "nginx.conf"), `error_log ${work}/error.log;\npid ${work}/nginx.pid;\nevents { worker_connections 64; }\n` +
    `http {\n access_log ${work}/access.log;\n client_body_temp_path ${t("body")};\n proxy_temp_path ${t("proxy")};\n fastcgi_temp_path ${t("fastcgi")};\n` +
    ` uwsgi_temp_path ${t("uwsgi")};\n scgi_temp_path ${t("scgi")};\n server {\n  listen 127.0.0.1:${port} ssl;\n  ssl_certificate ${cert};\n` +
    `  ssl_certificate_key ${key};\n  root ${www};\n  default_type application/octet-stream;\n  location / { try_files $uri =404; }\n }\n}\n`);
  const proc = spawn("nginx", ["-p", work, "-e", path.join(work, "error.log"), "-c", path.join(work, "nginx.conf"), "-g", "daemon off; master_process off;"], { stdio: "ignore" });
  for (const until = Date.now() + 60000; Date.now() < until;) {
    const up = await new Promise((r) => { const c = net.connect(port, "127.0.0.1", () => { c.end(); r(true); }); c.on("error", () => r(false)); });
    if (up) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const publish = path.join(BIN_DIR, "kelvane-publish");
  const pin = execFileSync(publish, ["pin", cert], { encoding: "utf8" }).trim();
  return { base: "https://127.0.0.1:" + port, pin, publish, stop: () => proc.kill("SIGKILL") };
}

// Processes whose executable is `exe` (the one a restart started is not our child).
function processesOf(exe) {
  const out = [];
  for (const pid of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try { if (fs.readlinkSync(`/proc/${pid}/exe`) === exe) out.push(Number(pid)); } catch {}
  }
  return out;
}

describe("self-update", () => {
  it("offers the service's release, shows the download in the strip, asks the window to close once, and the program restarts", async () => {
    const dir = tempDir("kelvane-update-");
    const www = path.join(dir, "www"), program = path.join(dir, "program"), exe = path.join(program, "kelvane");
    fs.mkdirSync(www);
    fs.mkdirSync(program);
    fs.copyFileSync(path.join(BIN_DIR, "kelvane_test_service"), exe);
    fs.chmodSync(exe, 0o755);
    const newBytes = Buffer.concat([fs.readFileSync(exe), Buffer.from("\nnew build marker\n")]);
    const service = await startService(path.join(dir, "nginx"), www);
    const keyFile = path.join(dir, "signing.pem");
    const publicKey = execFileSync(service.publish, ["keygen", keyFile], { encoding: "utf8" }).trim();
    const payload = path.join(dir, "release.json");
    fs.writeFileSync(payload, JSON.stringify({ at: 1765000000, version: "1.6.26", windows_sha256: "a".repeat(64),
      linux_sha256: createHash("sha256").update(newBytes).digest("hex") }));
    fs.writeFileSync(path.join(www, "update"), execFileSync(service.publish, ["sign", keyFile, payload]));
    // The new build, in pieces, so that the strip's percentage shows on the way.
    const downloads = http.createServer((req, res) => {
      if (req.url !== "/download/kelvane-linux-x86_64") { res.statusCode = 404; return res.end(); }
      trickle(res, newBytes, 8, 400);
    });
    await new Promise((r) => downloads.listen(0, "127.0.0.1", r));
    const port = await freePort();   // the restarted program takes the same one
    const app = await Program.start({ bin: exe, env: { KELVANE_PORT: String(port), KELVANE_SERVICE_API: service.base,
      KELVANE_TEST_SERVICE_KEY: publicKey, KELVANE_TEST_SERVICE_PIN: service.pin,
      KELVANE_UPDATE_URL: "http://127.0.0.1:" + downloads.address().port + "/download/Kelvane.exe" } });
    const page = await openPage();
    const faults = checkStates(page);   // every state document on the way meets the contract
    try {
      await page.addInitScript(() => { window.closes = 0; window.close = () => { window.closes++; }; });
      await page.goto(app.url);
      await waitText(page, "#update-strip .upd-text", "Вышла версия 1.6.26", 120000);
      await page.click("#update-strip [data-act=update-start]");
      await waitText(page, "#update-strip .upd-text", "/^Скачиваем версию 1\\.6\\.26… \\d+%$/", 120000);
      assert.equal(await page.locator("#update-strip [data-act=update-start]").count(), 0, "no button while it downloads");
      await waitText(page, "#update-strip .upd-text", "Перезапускаем Kelvane… Если это окно не закроется, закройте его сами.", 120000);
      const ended = await Promise.race([new Promise((r) => app.proc.on("exit", () => r(true))), new Promise((r) => setTimeout(() => r(false), 120000))]);
      assert.equal(ended, true, "the old program ended");
      assert.equal(await page.evaluate(() => window.closes), 1, "the window was asked to close once");
      assert.ok(fs.readFileSync(exe).equals(newBytes), "the new build is in place");
      // The new program answers on the same port.
      let next = "";
      for (const until = Date.now() + 120000; !next && Date.now() < until;) {
        const url = fs.existsSync(path.join(app.data, "instance.url")) ? fs.readFileSync(path.join(app.data, "instance.url"), "utf8").trim() : "";
        if (url && !url.endsWith(app.token)) next = url;
        else await new Promise((r) => setTimeout(r, 200));
      }
      assert.match(next, new RegExp("^http://127\\.0\\.0\\.1:" + port + "/"));
      assert.deepEqual(page.errors, []);
      assert.deepEqual(faults, []);
    } finally {
      for (const pid of processesOf(exe)) try { process.kill(pid, "SIGKILL"); } catch {}
      await page.closeAll();
      await app.stop();
      service.stop();
      downloads.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("moving the library", () => {
  it("exports the selection and everything, imports an archive from the folder into a second program, and takes two dropped files", async () => {
    const a = await Program.start({ prepare: (p) => libraryIpas(p.library, ["Alpha", "Beta", "Gamma"]) });
    const b = await Program.start();
    const page = await openPage();
    const faults = checkStates(page);   // every state document on the way meets the contract
    const archives = () => fs.readdirSync(a.dir).filter((n) => n.endsWith(".zip")).sort();
    try {
      await page.goto(a.url);
      await page.waitForFunction(() => document.querySelectorAll("#lib-rows .lib-row").length === 3, null, { timeout: 120000 });
      const row = (name) => page.locator("#lib-rows > div", { hasText: name });
      await row("Alpha").locator(".lib-pick").check();
      await row("Beta").locator(".lib-pick").check();
      // The archive keeps the library's order, and an import adds in the archive's order.
      const picked = (await page.$$eval("#lib-rows .app-name", (e) => e.map((x) => x.textContent))).filter((n) => n !== "Gamma");
      await page.click("#lib-export");
      await page.waitForSelector("#dlg.open");
      const done = await text(page, "#dlg-text");
      assert.match(done, /^Готово: 2 приложения в архиве Kelvane - (.+)\.zip\. Папка с ним открылась\./);
      await page.click("#dlg-ok");
      const [selection] = archives();
      assert.ok(done.includes(selection), done + " names " + selection);
      // Nothing selected: the whole library.
      await page.locator("#lib-all").click();   // mixed: all
      assert.equal(await text(page, "#sel-count"), "3");
      await page.locator("#lib-all").click();   // all: none
      await page.waitForSelector("#sel-bar", { state: "hidden" });
      assert.equal(await text(page, "#lib-export"), "Всё в архив");
      await page.click("#lib-export");
      await page.waitForSelector("#dlg.open");
      assert.match(await text(page, "#dlg-text"), /^Готово: 3 приложения в архиве /);
      await page.click("#dlg-ok");
      const whole = archives().find((n) => n !== selection);
      assert.ok(whole, archives().join());

      // The second program: the first archive put into its folder, then "Добавить из папки".
      fs.mkdirSync(b.out, { recursive: true });
      fs.copyFileSync(path.join(a.dir, selection), path.join(b.out, selection));
      await page.goto(b.url);
      await page.waitForFunction(() => appliedCount > 0);
      await page.click("#lib-import");
      await page.waitForSelector("#dlg.open");
      assert.equal(await text(page, "#dlg-text"), "Добавлено: 2 (" + picked.join(", ") + ").");
      await page.click("#dlg-ok");
      await page.waitForFunction(() => document.querySelectorAll("#lib-rows .lib-row").length === 2);
      await page.click("#lib-import");
      await page.waitForFunction(() => $("dlg-text").textContent === "Добавлено: 0. Уже были в библиотеке: 2.");
      await page.click("#dlg-ok");

      // Two files dropped onto the page: an IPA of the user's own and the whole library's archive.
      const own = path.join(b.dir, "My Tool.ipa");
      writeIpa(own, { bundle: "com.example.tool", name: "My Tool" });
      const files = [["My Tool.ipa", fs.readFileSync(own)], [whole, fs.readFileSync(path.join(a.dir, whole))]]
        .map(([name, bytes]) => [name, bytes.toString("base64")]);
      await page.evaluate((files) => {
        const dt = new DataTransfer();
        for (const [name, b64] of files) dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name));
        for (const type of ["dragenter", "dragover", "drop"]) $("drop").dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
      }, files);
      await page.waitForSelector("#dlg.open", { timeout: 120000 });
      assert.equal(await text(page, "#dlg-text"), "Добавлено: 1 (Gamma).");
      assert.match(await text(page, "#drop-status"), /^Добавлено: Kelvane - .+\.zip$/, "the name it was saved under");
      await page.click("#dlg-ok");
      await page.waitForFunction(() => document.querySelectorAll("#lib-rows .lib-row").length === 3);
      await page.waitForFunction(() => /My Tool/.test($("files-rows").textContent));
      assert.ok(fs.existsSync(path.join(b.out, "My Tool.ipa")), "the own file lies in the download folder");
      // The same IPA dropped again, under another name: not copied twice, and the page names
      // the file the folder has; the archive again brings nothing new and says so.
      await page.evaluate((files) => {
        const dt = new DataTransfer();
        for (const [name, b64] of files) dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name));
        $("drop").dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: dt }));
      }, [["My Tool copy.ipa", files[0][1]], files[1]]);
      await page.waitForSelector("#dlg.open", { timeout: 120000 });
      assert.equal(await text(page, "#dlg-text"), "Все приложения из архива уже есть: 3.");
      await page.click("#dlg-ok");
      assert.deepEqual(fs.readdirSync(b.out).filter((n) => n.endsWith(".ipa")), ["My Tool.ipa"], "one copy");

      // Two deleted from the selection, then the library cleared; the own file stays.
      await row("Alpha").locator(".lib-pick").check();
      await row("Gamma").locator(".lib-pick").check();
      await page.click("#sel-delete");
      await page.waitForSelector("#dlg.open");
      assert.match(await text(page, "#dlg-text"), /^Удалить выбранные файлы с компьютера \(2 приложения, /);
      await page.click("#dlg-ok");
      await page.waitForFunction(() => document.querySelectorAll("#lib-rows .lib-row").length === 1);
      assert.equal(await page.locator("#sel-bar").isVisible(), false, "the deleted files left the selection");
      assert.deepEqual(fs.readdirSync(b.library).filter((n) => n.endsWith(".ipa")).map((n) => n.split("_")[0]), ["Beta"]);
      await page.click("#lib-clear");
      await page.waitForSelector("#dlg.open");
      assert.match(await text(page, "#dlg-text"), /^Удалить все скачанные приложения с компьютера \(1 приложение, /);
      await page.click("#dlg-ok");
      await waitText(page, "#lib-count", "· нет файлов на этом компьютере");
      assert.equal(await page.locator("#files-rows .own-row").count(), 1);
      assert.deepEqual(page.errors, []);
      assert.deepEqual(faults, []);
    } finally {
      await page.closeAll();
      await a.stop();
      await b.stop();
    }
  });
});
