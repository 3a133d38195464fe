// The page in Chromium, served by the real program, with crafted state documents and
// endpoint answers: the rules of redrawing, lists, rows, paging, dialogs and translation.
"use strict";
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { Program, axeViolations, closeBrowser, craftState, nextPoll, openPage, showState, cyrillicLeft } = require("./lib/harness");
const { filledState, purchaseApps } = require("./lib/states");

let app;
before(async () => { app = await Program.start(); });
after(async () => { await closeBrowser(); await app.stop(); });

// A page showing `state` (a document or a function of the real one).
const show = (state, opts) => showState(app, state, opts);

// The row's one main button (next to "Версии…").
const mainButton = (row) => row.locator(".app-acts .btn:not([data-act=app-versions]):not([data-act=copy-id])");
// A library file of the signed-in account, as the state lists it.
const libFile = (id, bundle, version, minIos) => ({ name: `App_${id}_ab12cd34.ipa`, path: `/lib/App_${id}_ab12cd34.ipa`, size: 1000, modified: 1,
  bundle, version, ...(minIos ? { minIos } : {}), title: "App " + id, library: true, appId: id, mine: true });
const rowNames = (page, key) => page.$$eval(`#${key}-rows .app-name`, (els) => els.map((e) => e.textContent));
const allowedOutside = (page) => page.outside.filter((u) => !/^https:\/\/[^/]*\.mzstatic\.com\//.test(u));

describe("catalog rows", () => {
  it("sorts by ownership, marks rows and disables what cannot be downloaded", async () => {
    const page = await show(filledState({ downloaded: [1002], files: [libFile(1002, "com.example.beta", "1.0")] }));
    // Owned, then unanswered (in list order), then not owned.
    assert.deepEqual(await rowNames(page, "popular"), ["Alpha Bank", "Beta Social", "ВКонтакте", "Gamma"]);
    const state = (name) => page.locator("#popular-rows > div", { hasText: name }).locator(".app-state").innerText();
    assert.match(await state("Alpha Bank"), /На аккаунте/);
    assert.match(await state("Alpha Bank"), /На iPhone/, "installed without a row version: the tag");
    assert.match(await state("Gamma"), /Нет на аккаунте/);
    const button = (name) => mainButton(page.locator("#popular-rows > div", { hasText: name }));
    assert.equal(await button("Gamma").isDisabled(), true, "not owned");
    assert.equal(await button("Beta Social").innerText(), "Установить", "in the library, not on the phone");
    assert.equal(await button("Beta Social").getAttribute("data-act"), "row-install");
    assert.equal(await button("Alpha Bank").innerText(), "Скачать", "no library file");
    assert.equal(await button("Alpha Bank").isEnabled(), true);
    assert.equal(await page.locator("#popular-status").innerText(), "На этом Apple ID найдено: 1 из 4.");
    assert.deepEqual(await page.$$eval("#popular-chips .chip", (c) => c.map((e) => e.textContent)), ["Все", "Банки", "Соцсети", "Другое"]);
    await page.click("#popular-chips >> text=Соцсети");
    assert.deepEqual(await rowNames(page, "popular"), ["Beta Social", "ВКонтакте"]);
    await page.fill("#popular-search", "вконт");
    assert.deepEqual(await rowNames(page, "popular"), ["ВКонтакте"]);
    await page.fill("#popular-search", "564177");
    assert.deepEqual(await rowNames(page, "popular"), ["ВКонтакте"]);
    await page.fill("#popular-search", "nothing");
    assert.match(await page.locator("#popular-rows").innerText(), /^Ничего не найдено/);
    assert.deepEqual(page.errors, []);
    await page.closeAll();
  });

  it("asks only for the catalog icons the program has, and loads without a console error", async () => {
    const list = filledState().catalog.list.map((a) => (a.id === 1001 ? { ...a, icon: "/icons/1001.png" } : a));
    const page = await openPage();
    const failed = [];
    page.on("response", (r) => { if (r.status() >= 400) failed.push(r.status() + " " + new URL(r.url()).pathname); });
    page.on("console", (m) => { if (m.type() === "error") failed.push("console: " + m.text()); });
    // The one icon the state offers, as the program serves it.
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64");
    await page.route("**/icons/1001.png", (r) => r.fulfill({ status: 200, contentType: "image/png", body: png }));
    await craftState(page, filledState({ catalog: { ...filledState().catalog, list } }));
    await page.goto(app.url);
    await page.waitForFunction(() => document.querySelectorAll("#popular-rows .app-row").length === 4);
    const icons = await page.$$eval("#popular-rows img", (els) => els.map((e) => new URL(e.src).pathname));
    assert.deepEqual(icons.filter((u) => u.startsWith("/icons/")), ["/icons/1001.png"]);
    assert.deepEqual(failed, []);
    await page.closeAll();
  });

  it("holds the rows in place while a pass runs, marks the rows it is checking, and sorts when it ends", async () => {
    const cat = (owned, left) => filledState({ catalog: { ...filledState().catalog, owned, left } });
    let doc = cat({ 1001: true, 1003: false }, 2);
    const page = await show(() => doc);
    // Loaded during a pass: sorted once.
    assert.deepEqual(await rowNames(page, "popular"), ["Alpha Bank", "Beta Social", "ВКонтакте", "Gamma"]);
    const state = (name) => page.locator("#popular-rows > div", { hasText: name }).locator(".app-state").innerText();
    assert.match(await state("Beta Social"), /Проверяем…/);
    doc = cat({ 1001: true, 1003: false, 1002: false, 564177498: true }, 1);
    await nextPoll(page);
    assert.deepEqual(await rowNames(page, "popular"), ["Alpha Bank", "Beta Social", "ВКонтакте", "Gamma"], "held during the pass");
    assert.match(await state("Beta Social"), /Нет на аккаунте/);
    assert.match(await state("ВКонтакте"), /На аккаунте/);
    doc = cat({ 1001: true, 1003: false, 1002: false, 564177498: true }, 0);
    await nextPoll(page);
    assert.deepEqual(await rowNames(page, "popular"), ["Alpha Bank", "ВКонтакте", "Beta Social", "Gamma"], "sorted when it ended");
    assert.equal(await page.locator("#popular-rows .checking").count(), 0);
    await page.closeAll();
  });

  it("shows the check's progress and, signed out, neither marks nor order", async () => {
    let doc = filledState({ catalog: { ...filledState().catalog, left: 2 } });
    const page = await show(() => doc);
    assert.equal(await page.locator("#popular-status").innerText(), "Проверяем Apple ID… 2 из 4");
    doc = filledState({ account: { known: true, loggedIn: false, info: null } });
    await nextPoll(page);
    assert.equal(await page.locator("#popular-status").innerText(), "Войдите в Apple ID, и программа проверит, какие приложения есть на аккаунте.");
    assert.deepEqual(await rowNames(page, "popular"), ["Alpha Bank", "Beta Social", "Gamma", "ВКонтакте"]);
    assert.equal(await page.locator("#popular-rows .owned-line").count(), 0);
    assert.equal(await page.locator("#popular-rows [data-act=app-get]:enabled").count(), 0, "downloads need a sign-in");
    await page.closeAll();
  });

  it("turns a busy row's button into a progress pill, install sharing the bar with upload", async () => {
    const jobs = [
      { id: 7, kind: "download", title: "Alpha Bank", stage: "download", pct: -1, bytes: 5_000_000, done: false },
      { id: 8, kind: "install", title: "Gamma", stage: "upload", pct: 50, bytes: 0, done: false },
      { id: 9, kind: "install", title: "Beta Social", stage: "install", pct: 50, bytes: 0, done: false },
    ];
    const page = await show(filledState({ jobs, catalog: { ...filledState().catalog, owned: {} } }));
    const acts = (name) => page.locator("#popular-rows > div", { hasText: name }).locator(".app-acts");
    assert.equal(await acts("Alpha Bank").locator(".pill").innerText(), "4.8 МБ");
    assert.equal(await acts("Alpha Bank").locator(".bar.indet").count(), 1);
    assert.equal(await acts("Gamma").locator(".pill").innerText(), "35%");
    assert.equal(await acts("Beta Social").locator(".pill").innerText(), "85%");
    const width = await acts("Beta Social").locator(".bar > i").evaluate((e) => e.style.width);
    assert.equal(width, "85%");
    const cancel = page.waitForRequest((r) => r.url().endsWith("/api/jobs/cancel"));
    await acts("Alpha Bank").locator("[data-act=job-cancel]").click();
    assert.deepEqual(JSON.parse((await cancel).postData()), { id: 7 });
    assert.equal(await acts("Gamma").locator("[data-act=job-cancel]").count(), 0, "installs have no cancel button");
    await page.closeAll();
  });

  it("gives each row one action that follows the app's path, in every tab", async () => {
    // Alpha: file 2.1, phone 2.0 → update; Beta: file, not on the phone → install; Gamma: file
    // 1.0, phone 1.0 → installed; ВКонтакте: no file → download. Offloaded on the phone: install.
    const files = [libFile(1001, "com.example.alpha", "2.1"), libFile(1002, "com.example.beta", "1.0"),
      libFile(1003, "com.example.gamma", "1.0"), libFile(3002, "com.example.cloudy", "1.0")];
    const installed = { "com.example.alpha": "2.0", "com.example.gamma": "1.0", "com.example.cloudy": "1.0" };
    let doc = filledState({ files, installed, downloaded: [1001, 1002, 1003, 3002], catalog: { ...filledState().catalog, owned: { 1001: true, 1002: true, 1003: true, 564177498: true } } });
    const page = await show(() => doc);
    const main = (name) => mainButton(page.locator("#popular-rows > div", { hasText: name }));
    const expect = { "Alpha Bank": ["Обновить на iPhone", true], "Beta Social": ["Установить", true], "Gamma": ["Установлено", false], "ВКонтакте": ["Скачать", true] };
    for (const [name, [label, enabled]] of Object.entries(expect)) {
      assert.equal(await main(name).innerText(), label, name);
      assert.equal(await main(name).isEnabled(), enabled, name);
    }
    // "Установить" and "Обновить на iPhone" install the library file; no download.
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/install"));
    await page.route("**/api/install", (r) => r.fulfill({ json: { ok: true } }));
    await main("Alpha Bank").click();
    assert.deepEqual(JSON.parse((await sent).postData()), { path: files[0].path });
    // A running job for the app shows in its row, found by the app id.
    doc = filledState({ files, installed, downloaded: [1001, 1002, 1003, 3002],
      jobs: [{ id: 4, kind: "install", title: "Alpha (file name)", appId: 1001, stage: "upload", pct: 50, bytes: 0, done: false, started: 1 }] });
    await nextPoll(page);
    assert.equal(await page.locator("#popular-rows > div", { hasText: "Alpha Bank" }).locator(".pill").innerText(), "35%");
    // Without a phone the file is "Скачано", off, and says why.
    doc = filledState({ files, installed, downloaded: [1001], device: { connected: false } });
    await nextPoll(page);
    assert.equal(await main("Alpha Bank").innerText(), "Скачано");
    assert.equal(await main("Alpha Bank").getAttribute("title"), "Подключите iPhone, чтобы установить");

    // Purchases and the phone's own list follow the same rules (once the page has this state).
    doc = filledState({ files, installed, downloaded: [1001, 1002, 1003, 3002] });
    await nextPoll(page);
    await page.route("**/api/purchases", (r) => r.fulfill({ json: { ok: true, total: 1, apps: [
      { id: 1002, bundleID: "com.example.beta", name: "Beta Social", version: "1.0", purchaseDate: "d" }] } }));
    await page.click("#tab-owned");
    await page.click("#owned-load");
    await page.locator("#owned-rows > div", { hasText: "Beta Social" }).waitFor();
    assert.equal(await mainButton(page.locator("#owned-rows > div", { hasText: "Beta Social" })).innerText(), "Установить");
    await page.route("**/api/phone-apps", (r) => r.fulfill({ json: { ok: true, skipped: 0, apps: [
      { id: 1003, bundle: "com.example.gamma", name: "Gamma", version: "1.0", mine: true },
      { id: 3002, bundle: "com.example.cloudy", name: "Cloudy", version: "1.0", offloaded: true, mine: true }] } }));
    await page.click("#tab-phone");
    await page.waitForFunction(() => phone.list);
    const prow = (name) => mainButton(page.locator("#phone-rows > div", { hasText: name }));
    assert.equal(await prow("Gamma").innerText(), "Установлено");
    assert.equal(await prow("Cloudy").innerText(), "Установить", "offloaded: the file brings it back");
    assert.deepEqual(page.errors, []);
    await page.closeAll();
  });

  it("names the iOS a row's current version needs and offers the fitting version", async () => {
    const page = await show(filledState({ device: { connected: true, udid: "u1", name: "Old iPhone", ios: "15.4" },
      files: [libFile(1002, "com.example.beta", "3.0", "16.0")], downloaded: [1002] }));
    const looked = [];
    await page.route("**/api/lookup", (r) => {
      looked.push(...JSON.parse(r.request().postData()).ids);
      r.fulfill({ json: { ok: true, apps: { 1001: { version: "5.0", minIos: "16.2" }, 564177498: { version: "8.0", minIos: "15.0" } } } });
    });
    await page.reload();
    const row = (name) => page.locator("#popular-rows > div", { hasText: name });
    await row("Alpha Bank").locator(".tag.bad").waitFor();
    assert.equal(await row("Alpha Bank").locator(".tag.bad").innerText(), "Нужна iOS 16.2");
    assert.equal(await row("ВКонтакте").locator(".tag.bad").count(), 0, "15.0 runs on 15.4");
    assert.equal(await mainButton(row("ВКонтакте")).innerText(), "Скачать");
    assert.ok(looked.includes("1001") && looked.includes("564177498"));
    // A library file that needs a newer iOS than the phone's is replaced by a fitting one.
    assert.equal(await mainButton(row("Beta Social")).innerText(), "Подобрать версию");
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/download"));
    await page.route("**/api/download", (r) => r.fulfill({ json: { ok: true } }));
    await mainButton(row("Alpha Bank")).click();
    assert.deepEqual(JSON.parse((await sent).postData()), { id: 1001, name: "Alpha Bank", install: true, fit: true });
    await page.closeAll();
  });

  it("lists an app's versions page by page and downloads the one chosen", async () => {
    const page = await show(filledState({ files: [libFile(1001, "com.example.alpha", "2.1")], downloaded: [1001] }));
    const versions = Array.from({ length: 12 }, (_, i) => ({ id: String(900012 - i), version: "2." + (12 - i), date: "2021-02-" + String(12 - i).padStart(2, "0") }));
    const asked = [];
    await page.route("**/api/versions", (r) => {
      const body = JSON.parse(r.request().postData());
      asked.push(body);
      r.fulfill({ json: { ok: true, versions: versions.slice(body.page * 10, body.page * 10 + 10), total: 12, page: body.page } });
    });
    await page.route("**/api/download", (r) => r.fulfill({ json: { ok: true } }));
    await page.locator("#popular-rows > div", { hasText: "Alpha Bank" }).locator("[data-act=app-versions]").click();
    await page.waitForSelector("#ver.open");
    assert.equal(await page.locator("#ver-title").innerText(), "Версии: Alpha Bank");
    await page.locator("#ver-rows .ver-row").first().waitFor();
    assert.equal(await page.locator("#ver-rows .ver-row").count(), 10);
    assert.match(await page.locator("#ver-rows .ver-row").first().innerText(), /2\.12[\s\S]*2021-02-12/);
    assert.match(await page.locator("#ver-pager").innerText(), /1–10 из 12/);
    await page.locator("#ver-pager [data-act=ver-page]", { hasText: "Далее" }).click();
    await page.waitForFunction(() => document.querySelectorAll("#ver-rows .ver-row").length === 2);
    assert.deepEqual(asked, [{ id: 1001, page: 0 }, { id: 1001, page: 1 }]);
    // The phone is ready: both buttons; the library's file is replaced after a question.
    const last = page.locator("#ver-rows .ver-row", { hasText: "2.1" }).last();
    assert.equal(await last.locator("[data-act=ver-get]").count(), 2);
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/download"));
    await last.locator("[data-act=ver-get][data-install='1']").click();
    await page.waitForSelector("#dlg.open");
    assert.equal(await page.locator("#dlg-text").innerText(), "В библиотеке уже есть файл этого приложения с этого аккаунта. Заменить его версией 2.1?");
    await page.click("#dlg-ok");
    assert.deepEqual(JSON.parse((await sent).postData()), { id: 1001, name: "Alpha Bank", install: true, version: "900001" });
    await page.waitForSelector("#ver", { state: "hidden" });
    await page.closeAll();
  });

  it("offers to repeat a failed task, and an earlier version after an iOS refusal", async () => {
    const jobs = [
      { id: 5, kind: "download", title: "Gamma", appId: 1003, stage: "download", pct: -1, bytes: 0, done: true, error: "Нет стабильной связи с серверами Apple.", started: 1 },
      { id: 6, kind: "install", title: "Alpha Bank", appId: 1001, stage: "connect", pct: -1, bytes: 0, done: true, minIos: "18.0",
        error: "Этой версии Alpha Bank нужна iOS 18.0 или новее, а на iPhone iOS 17.5.1. Выберите более раннюю версию.", started: 2 },
    ];
    const page = await show(filledState({ jobs }));
    const retry = page.waitForRequest((r) => r.url().endsWith("/api/jobs/retry"));
    await page.route("**/api/jobs/retry", (r) => r.fulfill({ json: { ok: true } }));
    const job = (title) => page.locator("#task-rows > div", { hasText: title });
    assert.equal(await job("Alpha Bank").locator("[data-act=job-retry]").count(), 0, "the same file would fail again");
    await job("Gamma").locator("[data-act=job-retry]").click();
    assert.deepEqual(JSON.parse((await retry).postData()), { id: 5 });
    assert.equal(await job("Alpha Bank").locator("[data-act=app-versions]").innerText(), "Выбрать версию");
    const fit = page.waitForRequest((r) => r.url().endsWith("/api/download"));
    await page.route("**/api/download", (r) => r.fulfill({ json: { ok: true } }));
    await job("Alpha Bank").locator("[data-act=app-fit]").click();
    assert.deepEqual(JSON.parse((await fit).postData()), { id: 1001, name: "Alpha Bank", install: true, fit: true });
    await page.closeAll();
  });
});

describe("frame", () => {
  it("pages lists of more than ten rows", async () => {
    const list = Array.from({ length: 90 }, (_, i) => ({ id: 5000 + i, name: "App " + String(i + 1).padStart(2, "0") }));
    let doc = filledState({ catalog: { list: list.slice(0, 10), owned: {}, left: 0, phoneLeft: 0 } });
    const page = await show(() => doc);
    assert.equal(await page.locator("#popular-pager").innerHTML(), "", "ten rows: no pager");
    doc = filledState({ catalog: { list: list.slice(0, 11), owned: {}, left: 0, phoneLeft: 0 } });
    await nextPoll(page);
    assert.equal(await page.locator("#popular-pager .range").innerText(), "1–10 из 11");
    assert.equal(await page.locator("#popular-pager button >> text=← Назад").isDisabled(), true);
    await page.click("#popular-pager >> text=Далее →");
    assert.equal(await page.locator("#popular-pager .range").innerText(), "11–11 из 11");
    assert.deepEqual(await rowNames(page, "popular"), ["App 11"]);
    doc = filledState({ catalog: { list, owned: {}, left: 0, phoneLeft: 0 } });
    await nextPoll(page);
    for (let i = 0; i < 3; i++) await page.click("#popular-pager >> text=Далее →");
    const pager = await page.locator("#popular-pager .pager").innerText();
    assert.equal(pager.replace(/\s+/g, " ").trim(), "41–50 из 90 ← Назад 1 … 4 5 6 … 9 Далее →");
    assert.equal(await page.locator('#popular-pager [aria-current="page"]').innerText(), "5");
    await page.fill("#popular-search", "App");
    assert.equal(await page.locator("#popular-pager .range").innerText(), "1–10 из 90", "a new search starts at page 1");
    await page.closeAll();
  });

  it("applies only the newest state answer and none from before a device change", async () => {
    const page = await show(filledState());
    // Three answers arrive out of order: the oldest last.
    let n = 0;
    await page.unroute("**/api/state");
    await page.route("**/api/state", async (route) => {
      const k = ++n;
      const doc = filledState(k === 1 ? { version: "1.0.1", deviceSession: 3 } : k === 2 ? { version: "1.0.2", deviceSession: 5 } : { version: "1.0.3", deviceSession: 4 });
      if (k === 1) await new Promise((r) => setTimeout(r, 600));
      await route.fulfill({ json: doc });
    });
    await page.evaluate(async () => {
      clearInterval(1);
      const first = refresh();
      await refresh();
      await first;
    });
    assert.equal(await page.locator("#version").innerText(), "v1.0.2", "the late older answer is not applied");
    await page.evaluate(() => refresh());
    assert.equal(await page.locator("#version").innerText(), "v1.0.2", "an answer from an earlier device session is discarded");
    await page.closeAll();
  });

  it("redraws an unchanged state without a single DOM mutation, in Russian and in English", async () => {
    const page = await show(filledState({ jobs: [{ id: 3, kind: "download", title: "Gamma", stage: "download", pct: 40, bytes: 9, done: false }] }));
    for (const lang of ["ru", "en"]) {
      if (lang === "en") await page.click("[data-lang-btn=en]");
      await nextPoll(page);
      const count = await page.evaluate(async () => {
        let n = 0;
        const o = new MutationObserver((r) => { n += r.length; });
        o.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        render();
        await refresh();   // the same document again, through the whole poll
        await new Promise((r) => setTimeout(r, 50));
        o.disconnect();
        return n;
      });
      assert.equal(count, 0, lang);
    }
    await page.closeAll();
  });

  it("switches theme (twice the same: back to system) and saves it with the language unchosen", async () => {
    const page = await show(filledState());
    const saved = page.settingsSaved;
    await page.click("[data-theme-btn=dark]");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    assert.equal(await page.locator("[data-theme-btn=dark]").getAttribute("aria-pressed"), "true");
    await page.click("[data-theme-btn=dark]");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "system");
    await page.click("[data-lang-btn=ru]");   // the language already shown: nothing happens
    await page.waitForTimeout(100);
    assert.deepEqual(saved, [{ theme: "dark", lang: "" }, { theme: "system", lang: "" }]);
    await page.closeAll();
  });

  it("runs one dialog at a time; Escape and the backdrop cancel", async () => {
    const page = await show(filledState());
    const answers = await page.evaluate(async () => {
      const first = ask("Первый?", "Удалить");
      const second = ask("Имя:", "Сохранить", "Отмена", "старое");
      const out = [await first];
      out.push(document.activeElement.id, $("dlg-icon").innerHTML.includes("M4 20h4"));
      $("dlg-input").value = "новое";
      $("dlg-input").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
      out.push(await second);
      const third = ask("Третий?");
      $("dlg").dispatchEvent(new MouseEvent("click", { bubbles: true }));
      out.push(await third);
      const fourth = tell("Сообщение");
      $("dlg").dispatchEvent(new MouseEvent("click", { bubbles: true }));
      out.push($("dlg-cancel").hidden, $("dlg-ok").textContent);
      $("dlg-ok").click();
      out.push(await fourth);
      return out;
    });
    assert.deepEqual(answers, [false, "dlg-input", true, "новое", false, true, "Закрыть", true]);
    await page.waitForSelector("#dlg", { state: "hidden" });
    await page.closeAll();
  });

  it("opens the catalog search with Ctrl+K", async () => {
    const page = await show(filledState());
    await page.click("#tab-byid");
    await page.keyboard.press("Control+k");
    assert.equal(await page.evaluate(() => document.activeElement.id), "popular-search");
    assert.equal(await page.locator("#pane-popular").isVisible(), true);
    await page.closeAll();
  });
});

describe("tabs", () => {
  it("loads purchases page by page into the shown profile's cache only", async () => {
    let doc = filledState({ installed: { "com.example.p1": "0.9", "com.example.p2": "1.0" } });
    const page = await show(() => doc);
    const calls = [];
    let release;
    const gate = new Promise((r) => { release = r; });
    await page.route("**/api/purchases", async (r) => {
      const body = JSON.parse(r.request().postData());
      calls.push(body);
      if (body.page === 2) await gate;
      const apps = body.page === 1 ? purchaseApps(100) : purchaseApps(30, 101);
      await r.fulfill({ json: { ok: true, apps, total: 130, page: body.page } });
    });
    await page.click("#tab-owned");
    assert.equal(await page.locator("#owned-search").isDisabled(), true);
    await page.click("#owned-load");
    await page.waitForFunction(() => /Загружаем покупки… 100 из 130/.test($("owned-status").textContent));
    assert.equal(await page.locator("#owned-load").isDisabled(), true);
    // Another profile becomes active while the second page is on its way.
    doc = filledState({ profiles: { ...filledState().profiles, active: "p2" } });
    await nextPoll(page);
    assert.doesNotMatch(await page.locator("#owned-status").innerText(), /Загружаем/);
    release();
    await page.waitForFunction(() => !purchases.loadingFor);
    assert.equal(await page.locator("#owned-load").innerText(), "Загрузить список", "nothing cached for p2");
    assert.equal(await page.locator("#owned-panel").isVisible(), false);
    doc = filledState({ installed: { "com.example.p1": "0.9", "com.example.p2": "1.0" } });
    await nextPoll(page);
    // The count is what the list shows: the purchases and the catalog's app Apple no longer lists.
    assert.equal(await page.locator("#owned-status").innerText(), "Найдено: 131. Удалённые из App Store приложения смотрите в «Популярных».");
    assert.match(await page.locator("#owned-pager").innerText(), /из 131/);
    assert.deepEqual(calls.map((c) => [c.profile, c.page, c.limit]), [["p1", 1, 100], ["p1", 2, 100]]);
    // Owned catalog apps Apple no longer lists come first; rows carry no ownership marks.
    assert.deepEqual((await rowNames(page, "owned")).slice(0, 2), ["Alpha Bank", "Purchase 1"]);
    assert.equal(await page.locator("#owned-rows .owned-line").count(), 0);
    const state = (name) => page.locator("#owned-rows > div", { hasText: name }).locator(".app-state").innerText();
    assert.equal(await state("Purchase 1"), "На iPhone старая версия 0.9");
    assert.equal(await state("Purchase 2"), "На iPhone");
    await page.fill("#owned-search", "Purchase 12");
    assert.match(await page.locator("#owned-status").innerText(), /^Найдено: 11\./, "a search counts what it finds");
    await page.fill("#owned-search", "zzz");
    assert.match(await page.locator("#owned-rows").innerText(), /^Не найдено\. Удалённые/);
    // The loaded list outlives a reload of the page.
    await page.reload();
    await page.waitForFunction(() => appliedCount > 0);
    await page.click("#tab-owned");
    assert.match(await page.locator("#owned-status").innerText(), /^Найдено: 131\./);
    assert.equal(await page.locator("#owned-load").innerText(), "Обновить список");
    await page.closeAll();
  });

  it("downloads by id or App Store link and refuses a short number", async () => {
    const page = await show(filledState());
    const sent = [];
    await page.route("**/api/download", (r) => { sent.push(JSON.parse(r.request().postData())); r.fulfill({ json: { ok: true } }); });
    await page.click("#tab-byid");
    for (const input of ["1234", "https://apps.apple.com/ru/app/vk/ID564177498", " 99999999 "]) {
      await page.fill("#byid-input", input);
      await page.click("#byid-submit");
      await page.waitForTimeout(150);
    }
    // Named after the app where the catalog knows it.
    assert.deepEqual(sent, [{ id: 564177498, name: "ВКонтакте" }, { id: 99999999, name: "ID 99999999" }]);
    assert.equal(await page.locator("#byid-input").inputValue(), "", "emptied after success");
    assert.equal(await page.locator("#byid-status").innerText(), "Скачивание началось: ID 99999999. Ход — в списке задач ниже.");
    assert.equal(await page.locator("#byid-status").isVisible(), true, "told beside the field");
    await page.fill("#byid-input", "1234");
    await page.click("#byid-submit");
    assert.match(await page.locator("#byid-error").innerText(), /числовой ID/);
    await page.unroute("**/api/download");
    await page.route("**/api/download", (r) => r.fulfill({ json: { ok: false, error: "Это приложение уже скачивается" } }));
    await page.fill("#byid-input", "564177498");
    await page.click("#byid-submit");
    await page.waitForFunction(() => $("byid-error").textContent === "Это приложение уже скачивается");
    await page.closeAll();
  });

  it("keeps the phone list to its device session and finds offloaded apps by 'выг'", async () => {
    let doc = filledState();
    const page = await show(() => doc);
    const asked = [];
    await page.route("**/api/phone-apps", (r) => {
      asked.push(JSON.parse(r.request().postData()));
      r.fulfill({ json: { ok: true, skipped: 2, apps: [
        { id: 1001, bundle: "com.example.alpha", name: "Alpha Bank", version: "2.0" },
        { id: 3001, bundle: "com.example.vyg", name: "Выгодно", version: "1.0", mine: true },
        { id: 3002, bundle: "com.example.cloudy", name: "Cloudy", version: "1.0", offloaded: true, mine: false },
      ] } });
    });
    await page.click("#tab-phone");
    await page.waitForFunction(() => phone.list);
    assert.equal((await page.locator("#phone-status").innerText()).replace(/\s+/g, " "),
      "Из App Store: 3. Выгружено: 1. Не из App Store, здесь не показаны: 2.");
    assert.deepEqual(asked, [{ deviceSession: 3, profile: "p1" }]);
    const row = (name) => page.locator("#phone-rows > div", { hasText: name });
    assert.match(await row("Cloudy").locator(".app-state").innerText(), /Нет на аккаунте[\s\S]*Выгружено/);
    assert.match(await row("Выгодно").locator(".app-state").innerText(), /На аккаунте/);
    assert.doesNotMatch(await row("Alpha Bank").innerText(), /На iPhone/, "no tag on the phone tab");
    assert.equal(await mainButton(row("Alpha Bank")).innerText(), "Скачать");
    await page.fill("#phone-search", "выг");
    assert.deepEqual(await rowNames(page, "phone"), ["Выгодно", "Cloudy"]);
    await page.fill("#phone-search", "");
    // The copy is asynchronous (the clipboard answers a promise), so the label is awaited, not read at once.
    await row("Cloudy").locator("[data-act=copy-id]").click();
    await page.waitForFunction(() => [...document.querySelectorAll("#phone-rows [data-act=copy-id]")]
      .some((b) => b.innerText.trim() === "Скопировано"), null, { polling: "raf", timeout: 120000 });
    // Checks of phone apps still running are counted in the note.
    doc = filledState({ catalog: { ...filledState().catalog, phoneLeft: 2 } });
    await nextPoll(page);
    assert.match(await page.locator("#phone-status").innerText(), /Проверяем на Apple ID: осталось 2\./);
    // A re-plugged phone: the list is read again for the new session.
    doc = filledState({ deviceSession: 4 });
    await page.waitForFunction(() => phone.list && phone.sig.session === 4);
    assert.deepEqual(asked.at(-1), { deviceSession: 4, profile: "p1" });
    doc = filledState({ device: { connected: false, problem: "no_device" }, deviceSession: 5 });
    await nextPoll(page);
    assert.equal(await page.locator("#phone-status").innerText(), "Подключите iPhone кабелем, и список появится сам.");
    assert.equal(await page.locator("#phone-panel").isVisible(), false);
    await page.closeAll();
  });
});

describe("English and accessibility", () => {
  // States that together show every part of the upper half: cards, lapsed session, sign-in
  // error, working card, code form, catalog with marks and a busy row, purchases, phone list.
  const phoneApps = [{ id: 1001, bundle: "com.example.alpha", name: "Alpha Bank", version: "2.0", offloaded: true }];
  const variants = [
    filledState({ jobs: [{ id: 1, kind: "download", title: "Gamma", stage: "queued", pct: -1, bytes: 0, done: false }], catalog: { ...filledState().catalog, left: 1, phoneLeft: 1 } }),
    filledState({ account: { known: true, loggedIn: false, info: null }, login: { phase: "error", message: "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова." } }),
    filledState({ login: { phase: "working" } }),
    filledState({ login: { phase: "need_code", message: "Код подтверждения не подошёл. Запросите новый." } }),
    filledState({ ipatool: { ready: false, path: "" }, account: { known: true, loggedIn: false, info: null }, profiles: { active: "", list: [] } }),
  ];

  it("translates only the page's own texts: a profile labelled «Готово», a file and the phone keep their names", async () => {
    const doc = filledState({
      profiles: { active: "p1", list: [{ id: "p1", label: "Готово", name: "A. L.", email: "an***@example.com" }] },
      device: { connected: true, udid: "u1", name: "Установка", ios: "17.5.1", model: "iPhone15,2" },
      files: [{ name: "Готово_7_ann12345.ipa", path: "/lib/Готово_7_ann12345.ipa", size: 1048576, modified: 1, appleId: "an***@example.com",
        bundle: "com.example.done", version: "1.0", title: "Готово", library: true }],
    });
    const page = await show(doc, { locale: "en-US" });
    assert.equal(await page.locator("#acct-cards .pcard-who b").innerText(), "Готово");
    assert.match(await page.locator("#apps-desc").innerText(), /^Account Готово: download/);
    assert.equal(await page.locator("#lib-rows .app-name").innerText(), "Готово");
    assert.equal(await page.locator("#dev-name").innerText(), "Установка");
    assert.match(await page.locator("#dev-grid").innerText(), /Name\s*Установка\s*Model\s*iPhone 14 Pro/i);
    await page.click("[data-act=profile-delete][data-id=p1]");
    assert.equal(await page.locator("#dlg-text").innerText(), "Delete the profile Готово? Its session will be removed from this computer; downloaded files stay.");
    await page.keyboard.press("Escape");
    await page.closeAll();
  });

  it("leaves no Russian text, placeholder, title or aria-label in English mode, and restores Russian exactly", async () => {
    let doc = variants[0];
    const page = await show(() => doc, { locale: "en-US" });
    await page.route("**/api/purchases", (r) => r.fulfill({ json: { ok: true, apps: purchaseApps(12), total: 12 } }));
    await page.route("**/api/phone-apps", (r) => r.fulfill({ json: { ok: true, skipped: 1, apps: phoneApps } }));
    assert.equal(await page.evaluate(() => LANG), "en", "the browser's language decides while none is saved");
    const problems = [];
    for (const [i, v] of variants.entries()) {
      doc = v;
      await nextPoll(page);
      for (const tab of ["popular", "owned", "byid", "phone"]) {
        await page.click("#tab-" + tab);
        if (tab === "owned" && i === 0) { await page.click("#owned-load"); await page.waitForFunction(() => purchases.cache.p1); }
        if (tab === "byid" && i === 0) { await page.fill("#byid-input", "12"); await page.click("#byid-submit"); }
        if (tab === "phone" && i === 0) await page.waitForFunction(() => phone.list);
        for (const t of await cyrillicLeft(page)) problems.push(`state ${i}, tab ${tab}: ${t}`);
      }
    }
    doc = variants[0];
    await nextPoll(page);
    await page.click("#tab-popular");
    // Dialogs, and a message that is in no dictionary (shown as it came).
    await page.click("[data-act=profile-rename][data-id=p1]");
    for (const t of await cyrillicLeft(page)) problems.push("rename dialog: " + t);
    await page.keyboard.press("Escape");
    await page.click("[data-act=profile-delete][data-id=p2]");
    assert.equal(await page.locator("#dlg-text").innerText(), "Delete the profile Work? Its session will be removed from this computer; downloaded files stay.");
    await page.keyboard.press("Escape");
    assert.deepEqual(problems, []);
    await page.evaluate(() => { tell("Совсем новая ошибка: деталь"); });
    assert.equal(await page.locator("#dlg-text").innerText(), "Совсем новая ошибка: деталь");
    await page.evaluate(() => { tell("установка: afc: write failed"); });
    assert.equal(await page.locator("#dlg-text").innerText(), "installation: afc: write failed");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#popular-rows > div", { hasText: "VK" }).count(), 1, "ВКонтакте is VK");

    await page.click("[data-lang-btn=ru]");
    await page.waitForSelector("#dlg", { state: "hidden" });
    // Rebuilt rows load their artwork anew (and drop it when it fails): images are left out.
    const markup = () => page.evaluate(() => document.body.innerHTML.replace(/<img [^>]*>/g, ""));
    const russian = await markup();
    await page.click("[data-lang-btn=en]");
    assert.equal(await page.locator("#tab-owned").innerText(), "My purchases");
    assert.equal(await page.locator("#phone-load").innerText(), "Refresh", "the phone list's button, not the program's update");
    await page.click("[data-lang-btn=ru]");
    const again = await markup();
    let at = 0;
    while (at < russian.length && russian[at] === again[at]) at++;
    assert.equal(again.slice(at - 120, at + 120), russian.slice(at - 120, at + 120), "the first difference");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
    assert.deepEqual(allowedOutside(page), []);
    await page.closeAll();
  });

  for (const colorScheme of ["light", "dark"]) {
    it(`has no serious or critical accessibility violation (${colorScheme})`, async () => {
      let doc = variants[0];
      const page = await show(() => doc, { colorScheme, reducedMotion: "reduce" });
      await page.route("**/api/phone-apps", (r) => r.fulfill({ json: { ok: true, skipped: 0, apps: phoneApps } }));
      const found = [];
      for (const v of [variants[0], variants[1], variants[3]]) {
        doc = v;
        await nextPoll(page);
        for (const tab of ["popular", "phone"]) {
          await page.click("#tab-" + tab);
          found.push(...await axeViolations(page));
        }
      }
      assert.deepEqual([...new Set(found)], []);
      await page.closeAll();
    });
  }
});

describe("state polling", () => {
  it("keeps one state request in flight however often a refresh is asked for", async () => {
    const page = await show(filledState());
    let out = 0, most = 0, answered = 0;
    // Every answer now takes a while, as from a program busy with its disk.
    await page.route("**/api/state", async (route) => {
      out++;
      most = Math.max(most, out);
      await new Promise((r) => setTimeout(r, 400));
      out--;
      answered++;
      await route.fulfill({ json: filledState() });
    });
    // Actions each ask for a refresh; the timer's polls come on top.
    const after = await page.evaluate(async () => {
      const before = appliedCount;
      await Promise.all([refresh(), refresh(), refresh(), refresh()]);
      return appliedCount - before;
    });
    assert.ok(after >= 1, "the callers' refreshes were answered");
    await page.waitForTimeout(2000);
    assert.equal(most, 1, "never more than one state request at a time");
    assert.ok(answered >= 2, "polling went on");
    assert.deepEqual(page.errors, []);
    await page.closeAll();
  });
});
