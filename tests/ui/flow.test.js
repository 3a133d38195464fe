// What a user does, in Chromium against the real program: the fake ipatool answers for Apple
// and the simulator is the iPhone.
"use strict";
const { describe, it, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { checkStates, Program, PhoneSim, storeApp, openPage, closeBrowser, writeIpa, craftState, tempDir } = require("./lib/harness");

after(closeBrowser);

const accounts = {
  "ann@example.com": { password: "pw-1", name: "Ann Lee", code: "123456" },
  "bob@example.com": { password: "pw-2", name: "Bob Ray" },
};
const purchases = [
  { id: 1, bundleID: "a.one", name: "One", version: "1", purchaseDate: "d" },
  { id: 2, bundleID: "a.two", name: "Two", version: "2", purchaseDate: "d" },
];

const settings = (app) => JSON.parse(fs.readFileSync(path.join(app.data, "settings.json"), "utf8"));
// The settings once they equal `want` (the program saves them a moment after the page asks), or
// the last read after a minute; a file not there yet or half-seen reads as null.
async function settled(read, want) {
  let got = null;
  for (const until = Date.now() + 60000; Date.now() < until; await new Promise((r) => setTimeout(r, 50))) {
    try { got = read(); } catch { got = null; }
    if (JSON.stringify(got) === JSON.stringify(want)) break;
  }
  return got;
}
const waitText = (page, sel, want, timeout = 120000) => page.waitForFunction(([sel, want]) => {
  const el = document.querySelector(sel);
  return el && el.innerText.trim() === want;
}, [sel, want], { timeout, polling: 100 });
const cardNames = (page) => page.$$eval("#acct-cards .pcard-who b", (els) => els.map((e) => e.textContent));

describe("a first start", () => {
  it("signs in with a code, loads purchases, downloads by link, manages profiles, switches theme and language", async () => {
    const record = path.join(tempDir("kelvane-runs-"), "runs.jsonl");
    const app = await Program.start({ scenario: { accounts, apps: purchases, totalCount: 2, owned: [1, 2, 564177498], downloadSize: 200000, downloadMillis: 300, record } });
    // The sign-ins ipatool was asked for, without a code.
    const signIns = () => (fs.existsSync(record) ? fs.readFileSync(record, "utf8").trim().split("\n") : []).map((l) => JSON.parse(l).args)
      .filter((a) => a.includes("auth") && a.includes("login") && !a.includes("--auth-code")).length;
    const page = await openPage();
    const faults = checkStates(page);   // every state document on the way meets the contract
    try {
      await page.goto(app.url);
      await page.waitForSelector("#login-form:not([hidden])");
      assert.equal(await page.locator("#login-first").isVisible(), true, "no Apple ID signed in here yet: the long first sign-in is told");
      assert.equal(await page.locator("#st-acct").getAttribute("title"), "не выполнен вход");
      assert.equal(await page.locator("#acct-cards .pcard").count(), 0, "no profile yet");

      await page.fill("#login-email", "ann@example.com");
      await page.fill("#login-pass", "pw-1");
      await page.click("#login-eye");
      assert.equal(await page.locator("#login-pass").getAttribute("type"), "text");
      assert.equal(await page.evaluate(() => document.activeElement.id), "login-pass", "the eye keeps the focus");
      await page.click("#login-submit");
      assert.equal(await page.locator("#login-pass").inputValue(), "", "the password is not kept");
      assert.equal(await page.locator("#login-pass").getAttribute("type"), "password");
      await page.waitForSelector("#code-form:not([hidden])", { timeout: 120000 });
      assert.equal(await page.evaluate(() => document.activeElement.id), "code-input", "the code field takes the focus");
      assert.equal(await page.locator("#code-for").innerText(), "Код для Apple ID an***@example.com.");
      assert.equal(signIns(), 1);
      // A new code: the sign-in starts again with the same e-mail and password.
      await page.click("#code-again");
      await page.waitForFunction(() => !$("code-again").disabled, null, { timeout: 120000 });
      // ipatool is started a moment after the program has taken the request.
      for (const until = Date.now() + 120000; signIns() < 2 && Date.now() < until;) await new Promise((r) => setTimeout(r, 50));
      assert.equal(signIns(), 2);
      await page.waitForSelector("#code-form:not([hidden])", { timeout: 120000 });
      await page.fill("#code-input", "12345");
      await page.press("#code-input", "Enter");
      await page.waitForFunction(() => $("code-error").textContent === "Код — 6 цифр");
      assert.equal(await page.locator("#code-input").inputValue(), "");
      await page.fill("#code-input", "123456");
      await page.press("#code-input", "Enter");
      await page.waitForSelector("#acct-cards .pcard.active .tag.ok", { timeout: 120000 });
      assert.deepEqual(await cardNames(page), ["A. L."]);
      assert.equal(await page.locator("#st-acct").getAttribute("title"), "an***@example.com");
      assert.equal(await page.locator("#login-form").isVisible(), false);
      assert.equal(await page.evaluate(() => acct.creds), null, "the password is forgotten once signed in");

      await page.click("#tab-owned");
      await page.click("#owned-load");
      // Just after a sign-in the account may still be busy with its own follow-up work; the
      // answer then says so and asks to repeat, which a person does.
      for (const until = Date.now() + 120000; ;) {
        const status = await page.locator("#owned-status").innerText();
        if (/^Найдено: 2\./.test(status)) break;
        assert.ok(Date.now() < until, "purchases never listed: " + status);
        if (status.includes("сейчас занят")) {
          console.log("purchases: " + status);
          await page.waitForTimeout(1000);
          await page.click("#owned-load");
        }
        await page.waitForTimeout(100);
      }
      // The owned catalog app that Apple's list lacks comes first once the ownership pass has
      // ended; while the pass runs, one it finds late waits at the end so that no row moves.
      let owned = [];
      for (const until = Date.now() + 120000; ;) {
        owned = await page.$$eval("#owned-rows .app-name", (e) => e.map((x) => x.textContent));
        const passing = await page.evaluate(() => !!(S.catalog && S.catalog.left > 0));
        if (!passing && (!owned.includes("ВКонтакте") || owned[0] === "ВКонтакте")) break;
        assert.ok(Date.now() < until, "the purchase rows never settled: " + owned.join());
        await page.waitForTimeout(100);
      }
      assert.deepEqual(owned.filter((n) => n !== "ВКонтакте"), ["One", "Two"]);

      await page.click("#tab-byid");
      await page.fill("#byid-input", "https://apps.apple.com/app/id564177498");
      await page.click("#byid-submit");
      // A download asked for by id is named after the app where the catalog knows it (the
      // catalog of this run may not have arrived yet), else from the file (the fake's "App <id>").
      await page.waitForSelector("#byid-status:not([hidden])");
      const named = /^Скачивание началось: ВКонтакте\./.test(await page.locator("#byid-status").innerText());
      if (!named) assert.equal(await page.locator("#byid-status").innerText(), "Скачивание началось: ID 564177498. Ход — в списке задач ниже.");
      const title = named ? "ВКонтакте" : "App 564177498";
      const s = await app.waitState((s) => s.jobs.some((j) => j.title === title && j.done), 120000);
      const job = s.jobs.find((j) => j.title === title);
      assert.equal(job.error, undefined, JSON.stringify(job));
      await app.waitState((s) => (s.downloaded || []).includes(564177498));
      assert.equal(await page.locator("#byid-input").inputValue(), "");

      // A second Apple ID, then back to the first, renamed; the second deleted.
      await page.click("[data-act=profile-add]");
      assert.equal(await page.evaluate(() => document.activeElement.id), "login-email");
      assert.equal(await page.locator("#login-first").isVisible(), false, "an Apple ID has signed in here: no long estimate");
      await page.fill("#login-email", "bob@example.com");
      await page.fill("#login-pass", "pw-2");
      await page.click("#login-submit");
      await page.waitForFunction(() => document.querySelectorAll("#acct-cards .pcard").length === 2, null, { timeout: 120000 });
      await page.waitForSelector("#acct-cards .pcard.active .tag.ok");
      assert.deepEqual(await cardNames(page), ["A. L.", "B. R."]);
      await page.click("[data-act=profile-switch]");
      await page.waitForFunction(() => document.querySelector("#acct-cards .pcard.active b").textContent === "A. L.");
      await page.locator("#acct-cards .pcard", { hasText: "A. L." }).locator("[data-act=profile-rename]").click();
      await page.fill("#dlg-input", "Work");
      await page.press("#dlg-input", "Enter");
      await page.waitForFunction(() => document.querySelector("#acct-cards .pcard.active b").textContent === "Work");
      await page.locator("#acct-cards .pcard", { hasText: "B. R." }).locator("[data-act=profile-delete]").click();
      assert.match(await page.locator("#dlg-text").innerText(), /^Удалить профиль B\. R\.\?/);
      await page.click("#dlg-ok");
      await page.waitForFunction(() => document.querySelectorAll("#acct-cards .pcard").length === 1);
      assert.deepEqual(await cardNames(page), ["Work"]);

      await page.click("[data-theme-btn=dark]");
      await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor !== "rgb(249, 249, 250)");
      assert.deepEqual(await settled(() => settings(app), { theme: "dark", lang: "" }), { theme: "dark", lang: "" });
      await page.click("[data-lang-btn=en]");
      assert.equal(await page.locator("#tab-owned").innerText(), "My purchases");
      assert.equal(await page.locator("#s01 .pcard.active .tag").innerText(), "Current");
      assert.deepEqual(await settled(() => settings(app), { theme: "dark", lang: "en" }), { theme: "dark", lang: "en" });
      // A reload keeps both.
      await page.reload();
      await page.waitForFunction(() => appliedCount > 0);
      assert.equal(await page.evaluate(() => [document.documentElement.dataset.theme, LANG].join()), "dark,en");
      assert.equal(await page.locator("#tab-phone").innerText(), "Installed");
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.outside, []);
      assert.deepEqual(faults, []);

      // Leaving the page says goodbye, and the program ends.
      await page.goto("about:blank");
      const ended = await Promise.race([new Promise((r) => app.proc.on("exit", () => r(true))), new Promise((r) => setTimeout(() => r(false), 120000))]);
      assert.equal(ended, true, "the program ended after the page's goodbye");
    } finally {
      await page.closeAll().catch(() => {});
      await app.stop();
    }
  });
});

describe("with an iPhone", () => {
  it("installs a catalog app from its row onto the phone and lists the phone's apps", async () => {
    const sim = await PhoneSim.start();
    const dir = tempDir("kelvane-ipa-");
    const ipa = path.join(dir, "vk.ipa");
    writeIpa(ipa, { bundle: "com.vk.vkclient", name: "ВКонтакте", version: "8.0", appleId: "bob@example.com", id: 564177498 });
    await sim.plug("u1", { install_step_delay: 0.05, apps: [storeApp("com.example.side", "Side", 777)] });
    const app = await Program.start({ sim, scenario: { accounts, owned: [564177498, 777], downloadFrom: ipa, downloadMillis: 300 } });
    const page = await openPage();
    try {
      assert.deepEqual(await app.api("login", { email: "bob@example.com", password: "pw-2" }), { ok: true });
      await app.waitState((s) => s.account.loggedIn && s.device.name, 120000);
      // The catalog comes from the ownership checks; their state is crafted on top of the
      // program's own document here.
      await craftState(page, (real) => ({ ...real, catalog: real.catalog || {
        list: [{ id: 564177498, name: "ВКонтакте", bundle: "com.vk.vkclient", category: "social" }, { id: 1003, name: "Gamma", category: "other" }],
        owned: { 564177498: true, 1003: false }, left: 0, phoneLeft: 0 } }));
      await page.goto(app.url);
      // One button follows the app: "Скачать", then "Установить" from the library's file,
      // then "Установлено".
      const row = page.locator("#popular-rows > div", { hasText: "ВКонтакте" });
      await row.locator("[data-act=app-get]:enabled").waitFor();
      assert.equal(await row.locator("[data-act=app-get]").innerText(), "Скачать");
      await row.locator("[data-act=app-get]").click();
      await row.locator("[data-act=row-install]:enabled").waitFor({ timeout: 180000 });
      assert.equal(await row.locator("[data-act=row-install]").innerText(), "Установить");
      await row.locator("[data-act=row-install]").click();
      await row.locator(".tag.ok", { hasText: "На iPhone" }).waitFor({ timeout: 180000 });
      await waitText(page, "#task-rows .note", "Установлено на Test iPhone");
      const installs = (await sim.cmd({ cmd: "installs", udid: "u1" })).installs;
      assert.equal(installs.length, 1);
      await row.locator("[data-act=app-get]", { hasText: "Установлено" }).waitFor();
      assert.equal(await row.locator("[data-act=app-get]").isDisabled(), true);

      await page.click("#tab-phone");
      await page.waitForFunction(() => phone.list, null, { timeout: 120000 });
      // The simulator lists what it installed without a purchase record: no App Store id.
      const names = await page.$$eval("#phone-rows .app-name", (e) => e.map((x) => x.textContent));
      assert.deepEqual(names, ["Side"]);
      assert.equal((await page.locator("#phone-status").innerText()).replace(/\s+/g, " "),
        "Из App Store: 1. Не из App Store, здесь не показаны: 1.");
      assert.deepEqual(page.errors, []);
    } finally {
      await page.closeAll();
      await app.stop();
      await sim.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
  it("finds the newest version the phone runs from the row and installs it", async () => {
    const sim = await PhoneSim.start();
    await sim.plug("u1", { install_step_delay: 0.02, values: { ProductVersion: "15.4" } });
    // Five versions, oldest first; 4.3 is the newest that runs on iOS 15.4.
    const ids = ["700001", "700002", "700003", "700004", "700005"];
    const mins = ["12.0", "13.0", "15.0", "16.0", "17.0"];
    const versionInfo = Object.fromEntries(ids.map((id, i) => [id, { version: "4." + (i + 1), date: "2022-0" + (i + 1) + "-01T07:00:00Z", minIOS: mins[i] }]));
    const app = await Program.start({ sim, scenario: { accounts, owned: [4242], versions: { 4242: ids }, versionInfo, downloadMillis: 1500 } });
    const page = await openPage();
    try {
      assert.deepEqual(await app.api("login", { email: "bob@example.com", password: "pw-2" }), { ok: true });
      await app.waitState((s) => s.account.loggedIn && s.device.name, 120000);
      await craftState(page, (real) => ({ ...real, catalog: {
        list: [{ id: 4242, name: "App 4242", bundle: "com.example.4242", category: "other" }], owned: { 4242: true }, left: 0, phoneLeft: 0 } }));
      // Apple's lookup service, as the page asks it through the program.
      await page.route("**/api/lookup", (r) => r.fulfill({ json: { ok: true, apps: { 4242: { version: "4.5", minIos: "17.0" } } } }));
      await page.goto(app.url);
      const row = page.locator("#popular-rows > div", { hasText: "App 4242" });
      await row.locator(".tag.bad", { hasText: "Нужна iOS 17.0" }).waitFor();
      const fit = row.locator("[data-act=app-fit]:enabled");
      await fit.waitFor();
      assert.equal(await fit.innerText(), "Подобрать версию");
      await fit.click();
      await page.locator("#task-rows .note", { hasText: /^Подбираем версию для iOS 15\.4: пробуем 4\.\d \(\d из ≈4\)$/ }).first().waitFor();
      await row.locator(".tag.ok", { hasText: "На iPhone" }).waitFor({ timeout: 240000 });
      const installs = (await sim.cmd({ cmd: "installs", udid: "u1" })).installs;
      assert.equal(installs.length, 1);
      const s = await app.state();
      const files = (s.files || []).filter((f) => f.library);
      assert.deepEqual(files.map((f) => [f.version, f.minIos]), [["4.3", "15.0"]], "only the chosen version stays");
      await row.locator("[data-act=app-get]", { hasText: "Установлено" }).waitFor();
      assert.deepEqual(page.errors, []);
    } finally {
      await page.closeAll();
      await app.stop();
      await sim.stop();
    }
  });
});
