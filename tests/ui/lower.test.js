// The lower half of the page in Chromium, served by the real program, with crafted state
// documents and endpoint answers: components, device, tasks, library, own files, the update
// strip and the status surfaces.
"use strict";
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Program, axeViolations, closeBrowser, nextPoll, showState, cyrillicLeft } = require("./lib/harness");
const { filledState } = require("./lib/states");

let app;
before(async () => { app = await Program.start(); });
after(async () => { await closeBrowser(); await app.stop(); });

const show = (state, opts) => showState(app, state, opts);

const lib = (name, over = {}) => ({ name: name + ".ipa", path: "/lib/" + name + ".ipa", size: 10_485_760, modified: 1, appleId: "an***@example.com",
  bundle: "com.example." + name.toLowerCase(), version: "1.0", title: name, library: true, ...over });
const own = (name, over = {}) => ({ ...lib(name, over), path: "/home/user/Downloads/Kelvane/" + name + ".ipa", library: false, ...over });
const job = (id, over) => ({ id, kind: "install", title: "Alpha Bank", stage: "queued", pct: -1, bytes: 0, done: false, started: 1, ...over });
const text = (page, sel) => page.locator(sel).innerText();
const dialogText = async (page) => { await page.waitForSelector("#dlg.open"); return page.locator("#dlg-text").innerText(); };

describe("status surfaces and sections drawn from crafted states", () => {
  // Each case: the state, then the texts that must show (selector → text or RegExp).
  const cases = [
    ["an upload at 50% shows 35%, an install at 50% 85%", filledState({ jobs: [job(1, { stage: "upload", pct: 50 }), job(2, { title: "Gamma", stage: "install", pct: 50 })] }),
      { "#task-rows [data-key='1'] .job-status": "Передача на iPhone · 35%", "#task-rows [data-key='2'] .job-status": "Установка · 85%",
        "#tasks-count": "2 в работе", "#fig-jobs .fig-v": "2", "#fig-jobs .fig-s": "в работе" }],
    ["a download without a percentage shows its bytes", filledState({ jobs: [job(3, { kind: "download", stage: "download", bytes: 5_000_000 })] }),
      { "#task-rows .job-status": "Скачивание · 4.8 МБ", "#task-rows .app-sub": "Скачивание" }],
    ["a download without a total shows its bytes and speed", filledState({ jobs: [job(3, { kind: "download", stage: "download", bytes: 5_000_000, speed: 300_000 })] }),
      { "#task-rows .job-status": "Скачивание · 4.8 МБ · 293 КБ/с" }],
    ["a download with a total shows its share, speed and time left", filledState({ jobs: [job(3, { kind: "download", stage: "download",
      bytes: 12 * 1048576, total: 240 * 1048576, speed: 2 * 1048576 })] }),
      { "#task-rows .job-status": "Скачивание · 12 из 240 МБ · 5% · 2.0 МБ/с · ещё 2 мин", "#popular-rows": /Alpha Bank[\s\S]*5%/ }],
    ["a download before its first byte says what it waits for", filledState({ jobs: [job(3, { kind: "download", stage: "download" })] }),
      { "#task-rows .job-status": "Скачивание · запрос к App Store…" }],
    ["a download after its last byte names the step", filledState({ jobs: [job(3, { kind: "download", stage: "finish", bytes: 240, total: 240 })] }),
      { "#task-rows .job-status": "Завершаем скачивание…", "#popular-rows .pill": "Завершаем…" }],
    ["a queued install shows the app's name, not the file's", filledState({ files: [lib("Alpha")], jobs: [job(3, { title: "Alpha.ipa" })] }),
      { "#task-rows .app-name": "Alpha", "#task-rows .job-status": "В очереди" }],
    ["a finished install stays with its note", filledState({ jobs: [job(3, { stage: "done", pct: 100, done: true, file: "/lib/Alpha.ipa", note: "Установлено на Test iPhone" })] }),
      { "#task-rows .job-status": "Готово", "#task-rows .note": "Установлено на Test iPhone", "#tasks-clear": "Очистить" }],
    ["a locked iPhone", filledState({ device: { connected: true, problem: "locked" }, installed: null }),
      { "#dev-name": "iPhone подключён", "#dev-line": "Разблокируйте iPhone.", "#dev-tag": "Заблокирован", "#dev-check": "Проверить снова",
        "#dev-phone": /^заблокирован$/i, "#st-phone .cell-val": "заблокирован",
        "#dev-grid": /Подключите кабелем[\s\S]*Разблокируйте iPhone[\s\S]*Нажмите «Доверять»/, "#fig-phone .fig-v": "—", "#fig-phone .fig-s": "заблокирован" }],
    ["an iPhone that does not trust this computer", filledState({ device: { connected: true, problem: "not_trusted" }, installed: null }),
      { "#dev-tag": "Нет доверия", "#dev-phone": /^нет доверия$/i, "#st-phone .cell-val": "нет доверия", "#dev-line": "Разблокируйте iPhone и нажмите «Доверять»." }],
    ["a ready iPhone names its model by product type, and its name as the name", filledState(),
      { "#dev-grid": /^Имя\s*Test iPhone\s*Модель\s*iPhone 14 Pro\s*iOS\s*17\.5\.1\s*Приложений\s*1$/i, "#dev-tag": "Подключён · доверие есть" }],
    ["an unknown product type shows as it is", filledState({ device: { connected: true, name: "Phone", ios: "27.0", model: "iPhone99,9" } }),
      { "#dev-grid": /Модель\s*iPhone99,9/i }],
    ["no iPhone and no usbmuxd", filledState({ device: { connected: false, problem: "no_usbmuxd" }, installed: null }),
      { "#dev-name": "iPhone не найден", "#dev-line": "Нет драйвера Apple — установите компоненты вверху.", "#dev-tag": "Ожидание устройства",
        "#fig-phone .fig-s": "не подключён" }],
    ["an iPhone named IPHONE shows only its iOS in the strip", filledState({ device: { connected: true, name: "IPHONE", ios: "17.5" } }),
      { "#st-phone .cell-val": "iOS 17.5", "#dev-name": "IPHONE", "#dev-grid": /Имя\s*IPHONE\s*Модель\s*—\s*iOS\s*17\.5\s*Приложений\s*1/i,
        "#fig-phone .fig-v": "iOS 17.5", "#dev-foot": "Не отключайте кабель во время установки." }],
    ["a ready iPhone without name or version", filledState({ device: { connected: true } }), { "#st-phone .cell-val": "подключён", "#fig-phone .fig-v": "есть" }],
    ["Windows with ipatool and the driver missing", filledState({ setup: { ipatool: false, apple: "missing", ok: false, platform: "windows" } }),
      { "#comp-btn": "Установить всё", "#comp-tiles": /ipatool\s*Скачивание · 18 МБ\s*Драйвер Apple\s*Для iPhone · 200 МБ/,
        "#comp-admin": "Windows один раз попросит разрешение администратора.", "#st-comp .cell-val": "не готовы" }],
    ["Windows with ipatool and the driver stopped", filledState({ setup: { ipatool: true, apple: "stopped", ok: false, platform: "windows" } }),
      { "#comp-btn": "Запустить", "#comp-tiles": /ipatool\s*Установлен\s*Драйвер Apple\s*Будет запущен/ }],
    ["Linux without ipatool: one tile", filledState({ setup: { ipatool: false, apple: "builtin", ok: false, platform: "linux" } }),
      { "#comp-btn": "Установить", "#comp-tiles": /^ipatool\s*Скачивание · 18 МБ$/ }],
    ["setup at the driver's signature check", filledState({ setup: { ipatool: false, apple: "missing", ok: false, platform: "windows" },
      jobs: [job(4, { kind: "setup", title: "Установка компонентов", stage: "apple-verify", pct: 40 })] }),
      { "#comp-btn": "Установка…", "#comp-tiles": /ipatool\s*Установлен\s*Драйвер Apple\s*Проверка подписи…/, "#st-comp .cell-val": "ставятся…",
        "#fig-jobs .fig-v": "0", "#tasks-empty": "Пока ничего. Скачанные приложения появятся ниже." }],
    ["setup downloading ipatool with its size, speed and time left", filledState({ setup: { ipatool: false, apple: "builtin", ok: false, platform: "linux" },
      jobs: [job(5, { kind: "setup", title: "Установка компонентов", stage: "ipatool", pct: 40, bytes: 4 * 1048576, total: 10 * 1048576, speed: 524288 })] }),
      { "#comp-tiles": /^ipatool\s*Скачивание…\s*4\.0 из 10\.0 МБ · 40% · 512 КБ\/с · ещё 12 с$/ }],
    ["setup unpacking ipatool after its last byte", filledState({ setup: { ipatool: false, apple: "builtin", ok: false, platform: "linux" },
      jobs: [job(5, { kind: "setup", title: "Установка компонентов", stage: "ipatool", pct: 100, bytes: 10, total: 10, speed: 5 })] }),
      { "#comp-tiles": /^ipatool\s*Проверка и распаковка…$/ }],
    ["setup downloading the driver", filledState({ setup: { ipatool: true, apple: "missing", ok: false, platform: "windows" },
      jobs: [job(5, { kind: "setup", title: "Установка компонентов", stage: "apple-download", pct: 25, bytes: 50 * 1048576, speed: 1048576 })] }),
      { "#comp-tiles": /Драйвер Apple\s*Скачивание…\s*25% · 1\.0 МБ\/с · ещё 3 мин$/ }],
    ["setup downloading ipatool, the driver queued", filledState({ setup: { ipatool: false, apple: "missing", ok: false, platform: "windows" },
      jobs: [job(5, { kind: "setup", title: "Установка компонентов", stage: "ipatool", pct: -1 })] }),
      { "#comp-tiles": /ipatool\s*Скачивание…\s*2\s*Драйвер Apple\s*В очереди/ }],
    ["a setup that failed at the driver", filledState({ setup: { ipatool: true, apple: "missing", ok: false, platform: "windows" },
      jobs: [job(6, { kind: "setup", title: "Установка компонентов", stage: "apple-install", done: true, error: "установка отменена: нужно разрешить запуск от имени администратора" })] }),
      { "#comp-btn": "Попробовать снова", "#comp-tiles": /Драйвер Apple\s*Не установлен/, "#comp-error": "установка отменена: нужно разрешить запуск от имени администратора" }],
    ["an update offered", filledState({ update: { version: "1.7.0", auto: true, pct: 0 } }), { "#update-strip": /^Вышла версия 1\.7\.0\s*Обновить$/ }],
    ["an update that failed", filledState({ update: { version: "1.7.0", auto: true, pct: 0, error: "Файл обновления не прошёл проверку." } }),
      { "#update-strip": /^Вышла версия 1\.7\.0\s*Обновить\s*Открыть сайт\s*Файл обновления не прошёл проверку\.$/ }],
    ["an update downloading", filledState({ update: { version: "1.7.0", auto: true, stage: "download", pct: 42 } }),
      { "#update-strip": "Скачиваем версию 1.7.0… 42%" }],
    ["a library", filledState({ files: [lib("Alpha", { size: 1_200_000_000 }), lib("Beta"), own("Mine")] }),
      { "#lib-size": "1.13 ГБ", "#lib-count": "· 2 приложения на этом компьютере", "#fig-lib .fig-v": "2", "#fig-lib .fig-s": "1.13 ГБ",
        "#storage": /Хранилище\s*1\.13 ГБ \/ 47 ГБ/i, "#files-rows": /Mine\s*com\.example\.mine · 1\.0\s*10\.0 МБ/, "#fig-acct .fig-v": "2", "#fig-acct .fig-s": "вход выполнен" }],
    ["no library", filledState({ files: null, account: { known: true, loggedIn: false, info: null } }),
      { "#lib-size": "0 МБ", "#lib-count": "· нет файлов на этом компьютере", "#fig-lib .fig-s": "0 МБ", "#fig-acct .fig-s": "сохранено" }],
  ];
  it("shows each crafted state's texts", async () => {
    let doc = cases[0][1];
    const page = await show(() => doc);
    const wrong = [];
    for (const [name, state, want] of cases) {
      doc = state;
      await nextPoll(page);
      for (const [sel, expected] of Object.entries(want)) {
        const got = (await text(page, sel)).trim();
        if (expected instanceof RegExp ? !expected.test(got) : got !== expected) wrong.push(`${name}: ${sel} shows ${JSON.stringify(got)}`);
      }
    }
    assert.deepEqual(wrong, []);
    assert.deepEqual(page.errors, []);
    await page.closeAll();
  });

  it("ticks the phone's steps already done: the cable once attached, the trust for a locked phone", async () => {
    let doc = filledState();
    const page = await show(() => doc);
    for (const [device, done] of [
      [{ connected: false, problem: "no_device" }, [false, false, false]],
      [{ connected: true, problem: "not_paired" }, [true, false, false]],
      [{ connected: true, problem: "locked" }, [true, false, true]],
    ]) {
      doc = filledState({ device, installed: null });
      await nextPoll(page);
      assert.deepEqual(await page.$$eval("#dev-grid .step", (els) => els.map((e) => e.classList.contains("done"))), done, device.problem);
    }
    await page.closeAll();
  });

  it("hides the components once ready, and shows what only layout tells", async () => {
    let doc = filledState({ update: { version: "1.7.0", auto: true, stage: "download", pct: 5 } });
    const page = await show(() => doc);
    assert.equal(await page.locator("#s00").isVisible(), false, "everything ready, nothing running or failed");
    assert.equal(await page.locator("#update-strip [data-act=update-start]").count(), 0, "no button while a stage runs");
    assert.equal(await page.locator("#dev-check").isVisible(), false, "ready: no search button");
    doc = filledState({ setup: { ipatool: false, apple: "builtin", ok: false, platform: "linux" }, jobs: [job(1, { kind: "setup", stage: "ipatool", pct: 30 })] });
    await nextPoll(page);
    assert.equal(await page.locator("#comp-btn").isDisabled(), true);
    assert.equal(await page.locator("#comp-tiles .comp-bar > i").evaluate((e) => e.style.width), "30%");
    // The bar moves without the tile being rebuilt, so its spinner keeps turning.
    const spinner = await page.locator("#comp-tiles .spin").elementHandle();
    doc = filledState({ setup: { ipatool: false, apple: "builtin", ok: false, platform: "linux" }, jobs: [job(1, { kind: "setup", stage: "ipatool", pct: 70 })] });
    await nextPoll(page);
    assert.equal(await page.locator("#comp-tiles .comp-bar > i").evaluate((e) => e.style.width), "70%");
    assert.equal(await spinner.evaluate((e) => e.isConnected), true);
    // Storage: 50 GB free and nothing used is an empty bar; one byte used shows 2%.
    for (const [files, width] of [[null, "0%"], [[lib("One", { size: 1 })], "2%"]]) {
      doc = filledState({ files, disk: { free: 50e9, total: 100e9 } });
      await nextPoll(page);
      assert.equal(await page.locator("#storage .bar > i").evaluate((e) => e.style.width), width);
    }
    assert.equal(await page.locator("#storage .storage-free").getAttribute("title"), "Свободно на диске: 46.57 ГБ");
    doc = filledState({ files: [lib("One")], disk: undefined });
    await nextPoll(page);
    assert.equal(await page.locator("#storage .bar > i").evaluate((e) => e.style.width), "0%", "free space unknown");
    assert.equal(await page.locator("#storage .storage-free").count(), 0);
    await page.closeAll();
  });

  it("asks the window to close once when the update restarts the program", async () => {
    let doc = filledState({ update: { version: "1.7.0", auto: true, pct: 0 } });
    const page = await show(() => doc);
    await page.evaluate(() => { window.closes = 0; window.close = () => { window.closes++; }; });
    const start = page.waitForRequest((r) => r.url().endsWith("/api/update/start"));
    await page.route("**/api/update/start", (r) => r.fulfill({ json: { ok: false, error: "Нет доступа к папке программы. Скачайте новую версию с сайта https://example.com" } }));
    await page.click("#update-strip >> text=Обновить");
    await start;
    assert.match(await dialogText(page), /^Нет доступа к папке программы/);
    await page.click("#dlg-ok");
    doc = filledState({ update: { version: "1.7.0", auto: true, stage: "restart", pct: 100 } });
    await nextPoll(page);
    await nextPoll(page);
    assert.equal(await text(page, "#update-strip"), "Перезапускаем Kelvane… Если это окно не закроется, закройте его сами.");
    assert.equal(await page.evaluate(() => window.closes), 1);
    await page.closeAll();
  });
});

describe("task list", () => {
  it("keeps failed and cancelled jobs, and finished ones with a note, until cleared, newest first, and cancels a running download", async () => {
    const jobs = [
      job(1, { kind: "download", title: "Gamma", stage: "download", done: true, error: "Отменено.", canceled: true }),
      job(2, { title: "Beta", stage: "upload", done: true, error: "Связь с iPhone прервалась.", file: "/lib/Beta.ipa", account: "an***@example.com" }),
      job(3, { kind: "download", title: "Alpha Bank", stage: "done", pct: 100, done: true, file: "/lib/Alpha.ipa" }),
      job(4, { kind: "download", title: "Alpha Bank", stage: "download", pct: 20, note: "Первая загрузка может идти дольше." }),
      job(5, { kind: "download", title: "Delta", stage: "done", pct: 100, done: true, file: "/lib/Delta.ipa",
        note: "Файл скачан. Подключите iPhone и нажмите «Установить»." }),
    ];
    let doc = filledState({ jobs });
    const page = await show(() => doc);
    const keys = await page.$$eval("#task-rows > div", (els) => els.map((e) => e.dataset.key));
    assert.deepEqual(keys, ["5", "4", "2", "1"], "the successful download without a note left the list");
    assert.equal(await text(page, "#task-rows [data-key='5'] .job-status"), "Готово");
    assert.equal(await text(page, "#task-rows [data-key='5'] .note"), "Файл скачан. Подключите iPhone и нажмите «Установить».");
    assert.equal(await text(page, "#task-rows [data-key='1'] .job-status"), "Отменено");
    assert.equal(await text(page, "#task-rows [data-key='2'] .job-status"), "Ошибка");
    assert.equal(await text(page, "#task-rows [data-key='2'] .app-sub"), "Установка · an***@example.com");
    assert.equal(await text(page, "#task-rows [data-key='2'] .err"), "Связь с iPhone прервалась.");
    assert.equal(await text(page, "#task-rows [data-key='4'] .note"), "Первая загрузка может идти дольше.");
    assert.equal(await page.locator("#task-rows [data-key='4'] .bar > i").evaluate((e) => e.style.width), "20%");
    assert.equal(await page.locator("#task-rows [data-act=job-cancel]").count(), 1, "only the running download can be cancelled");
    const cancel = page.waitForRequest((r) => r.url().endsWith("/api/jobs/cancel"));
    await page.click("#task-rows [data-act=job-cancel]");
    assert.deepEqual(JSON.parse((await cancel).postData()), { id: 4 });
    const clear = page.waitForRequest((r) => r.url().endsWith("/api/jobs/clear"));
    await page.click("#tasks-clear");
    await clear;
    doc = filledState({ jobs: [jobs[3]] });
    await nextPoll(page);
    assert.equal(await page.locator("#tasks-clear").isVisible(), false, "nothing finished to clear");
    doc = filledState({ jobs: [] });
    await nextPoll(page);
    assert.equal(await page.locator("#task-rows").isVisible(), false);
    assert.equal(await page.locator("#tasks-empty").isVisible(), true);
    await page.closeAll();
  });

  it("moves a job's bars on from their last width, in the task list and in the app's row alike", async () => {
    let doc = filledState({ jobs: [job(9, { title: "Beta Social", stage: "upload", pct: 20 })] });
    const page = await show(() => doc);
    // Slow enough that the movement is still under way when it is looked at.
    await page.addStyleTag({ content: ".bar > i { transition-duration: 60s !important; }" });
    doc = filledState({ jobs: [job(9, { title: "Beta Social", stage: "upload", pct: 80 })] });
    await nextPoll(page);
    const moving = (sel) => page.locator(sel).evaluate((e) => e.getAnimations().filter((a) => a.transitionProperty === "width").length);
    assert.equal(await moving("#task-rows [data-key='9'] .bar > i"), 1, "the task's bar");
    assert.equal(await moving("#popular-rows .pill .bar > i"), 1, "the row's pill");
    await page.closeAll();
  });
});

describe("library", () => {
  const files = [lib("Alpha"), lib("Beta"), lib("Gamma", { bundle: "com.example.alpha", version: "2.0" }), own("Mine")];

  it("lists this session's downloads first, marks what is on the iPhone, and explains an app that closes", async () => {
    const doc = filledState({ files, jobs: [job(9, { kind: "download", title: "Beta", stage: "done", pct: 100, done: true, file: "/lib/Beta.ipa" })],
      installed: { "com.example.alpha": "2.0" } });
    const page = await show(doc);
    assert.deepEqual(await page.$$eval("#lib-rows .app-name", (e) => e.map((x) => x.textContent)), ["Beta", "Alpha", "Gamma"]);
    const row = (name) => page.locator("#lib-rows > div", { hasText: name });
    assert.equal(await row("Beta").locator(".tag").innerText(), "Новое");
    assert.equal(await row("Gamma").locator(".tag").innerText(), "На iPhone");
    assert.equal(await row("Alpha").locator(".tag").count(), 0, "an older version than the phone's");
    assert.equal(await row("Alpha").locator("[data-act=closes]").count(), 1, "installed in some version");
    assert.equal(await row("Beta").locator("[data-act=closes]").count(), 0);
    await row("Alpha").locator("[data-act=closes]").click();
    const t = await dialogText(page);
    assert.equal(t.split(/\n\n/).length, 3);
    assert.match(t, /Медиаматериалы и покупки.*an\*\*\*@example\.com/);
    await page.click("#dlg-ok");

    // Re-installing asks first; the path is sent.
    const sent = [];
    await page.route("**/api/install", (r) => { sent.push(JSON.parse(r.request().postData())); r.fulfill({ json: { ok: true } }); });
    await row("Gamma").locator("[data-act=file-install]").click();
    assert.equal(await dialogText(page), "«Gamma» уже есть на iPhone. Установить заново? Данные приложения на iPhone сохранятся.");
    await page.click("#dlg-ok");
    // Deleting names the file too.
    await row("Beta").locator("[data-act=file-delete]").click();
    assert.equal(await dialogText(page), "Удалить «Beta» с компьютера? С iPhone оно не удалится.");
    await page.click("#dlg-cancel");
    await row("Beta").locator("[data-act=file-install]").click();
    // The second request is awaited, not looked for once after a pause.
    for (const until = Date.now() + 60000; sent.length < 2 && Date.now() < until;) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(sent, [{ path: "/lib/Gamma.ipa" }, { path: "/lib/Beta.ipa" }]);
    await page.closeAll();
  });

  it("marks a damaged file, keeps it from installing with the reason, tells each notice once and keeps a problem on top", async () => {
    const problem = "Папка данных недоступна для записи: /data (Read-only file system). Изменения не сохранятся, пока запись туда невозможна.";
    const notice = "Ключ сессий был повреждён: войдите в Apple ID заново.";
    const damaged = [lib("Alpha", { damaged: "не похоже на IPA: zip: Not a zip archive" }), own("Mine", { damaged: "не похоже на IPA: zip: Not a zip archive" })];
    // The program hands a notice out in one answer only.
    let doc = filledState({ files: damaged, problem });
    let once = [notice];
    const page = await show(() => { const d = once ? { ...doc, notices: once } : doc; once = null; return d; });
    assert.equal(await dialogText(page), notice);
    await page.click("#dlg-ok");
    await nextPoll(page);
    await nextPoll(page);
    assert.equal(await page.locator("#dlg.open").count(), 0, "told once");
    assert.equal(await text(page, "#problem-strip"), problem);
    for (const row of [page.locator("#lib-rows > div", { hasText: "Alpha" }), page.locator("#files-rows > div", { hasText: "Mine" })]) {
      assert.equal(await row.locator(".tag.bad").innerText(), "Файл повреждён");
      const btn = row.locator("[data-act=file-install]");
      assert.equal(await btn.isDisabled(), true);
      assert.equal(await btn.getAttribute("title"), "Файл повреждён: не похоже на IPA: zip: Not a zip archive");
    }
    doc = filledState({ files });
    await nextPoll(page);
    await nextPoll(page);
    assert.equal(await page.locator("#problem-strip").isHidden(), true);
    await page.closeAll();
  });

  it("disables installing without a ready iPhone or while an install runs", async () => {
    let doc = filledState({ files, device: { connected: false, problem: "no_device" }, installed: null });
    const page = await show(() => doc);
    const btn = page.locator("#lib-rows > div", { hasText: "Alpha" }).locator("[data-act=file-install]");
    assert.equal(await btn.isDisabled(), true);
    assert.equal(await btn.getAttribute("title"), "Подключите iPhone");
    assert.equal(await page.locator("#files-rows [data-act=file-install]").isDisabled(), true, "own files follow the same rule");
    doc = filledState({ files, jobs: [job(1, { stage: "upload", pct: 3 })] });
    await nextPoll(page);
    assert.equal(await btn.isDisabled(), true);
    assert.equal(await btn.getAttribute("title"), null);
    doc = filledState({ files });
    await nextPoll(page);
    assert.equal(await btn.isEnabled(), true);
    await page.closeAll();
  });

  it("installs a selection of more than 100 files in turns of at most 100, in library order", async () => {
    const many = Array.from({ length: 250 }, (_, i) => lib("App" + String(i).padStart(3, "0")));
    const page = await show(filledState({ files: many }));
    const calls = [];
    await page.route("**/api/install-many", (r) => {
      const { paths } = JSON.parse(r.request().postData());
      calls.push(paths);
      // As the program answers: more than 100 paths is a bad request.
      r.fulfill(paths.length > 100 ? { status: 400, body: "bad request" } : { json: { ok: true, count: paths.length } });
    });
    await page.locator("#lib-all").check();
    await page.click("#sel-install");
    await page.waitForSelector("#sel-bar", { state: "hidden" });
    assert.deepEqual(calls.map((c) => c.length), [100, 100, 50]);
    assert.deepEqual(calls.flat(), many.map((f) => f.path));
    assert.equal(await page.locator("#dlg.open").count(), 0, "no refusal shown");
    await page.closeAll();
  });

  it("keeps the selection across redraws, drops files deleted elsewhere, and acts on the rest in library order", async () => {
    let doc = filledState({ files });
    const page = await show(() => doc);
    const all = page.locator("#lib-all");
    await all.check();
    assert.equal(await text(page, "#sel-count"), "3");
    assert.equal(await text(page, "#lib-export"), "Выбранные в архив (3)");
    await page.locator("#lib-rows > div", { hasText: "Alpha" }).locator(".lib-pick").uncheck();
    assert.equal(await all.evaluate((e) => [e.checked, e.indeterminate].join()), "false,true", "some selected: mixed");
    await page.locator("#lib-rows > div", { hasText: "Alpha" }).locator(".lib-pick").check();
    assert.equal(await all.evaluate((e) => [e.checked, e.indeterminate].join()), "true,false");
    // Beta is deleted by something else.
    doc = filledState({ files: files.filter((f) => f.title !== "Beta") });
    await nextPoll(page);
    assert.equal(await text(page, "#sel-count"), "2");
    assert.equal(await text(page, "#lib-export"), "Выбранные в архив (2)");
    const exp = page.waitForRequest((r) => r.url().endsWith("/api/library-export"));
    await page.route("**/api/library-export", (r) => r.fulfill({ json: { ok: true, count: 2, file: "/home/user/Downloads/Kelvane - Alpha, Gamma - 2026-12-16.zip", error: "" } }));
    await page.click("#sel-export");
    assert.deepEqual(JSON.parse((await exp).postData()), { paths: ["/lib/Alpha.ipa", "/lib/Gamma.ipa"] });
    assert.equal(await dialogText(page), "Готово: 2 приложения в архиве Kelvane - Alpha, Gamma - 2026-12-16.zip. Папка с ним открылась. " +
      "На другом компьютере положите архив в папку Kelvane внутри «Загрузок» и нажмите «Добавить из папки».");
    await page.click("#dlg-ok");

    const many = page.waitForRequest((r) => r.url().endsWith("/api/install-many"));
    await page.route("**/api/install-many", (r) => r.fulfill({ json: { ok: true, count: 2 } }));
    await page.click("#sel-install");
    assert.deepEqual(JSON.parse((await many).postData()), { paths: ["/lib/Alpha.ipa", "/lib/Gamma.ipa"] });
    await page.waitForSelector("#sel-bar", { state: "hidden" });

    // A batch delete: each file in turn; a failure is shown and keeps its file selected.
    await all.check();
    const deleted = [];
    await page.route("**/api/delete-file", (r) => {
      const { path } = JSON.parse(r.request().postData());
      deleted.push(path);
      r.fulfill({ json: path === "/lib/Gamma.ipa" ? { ok: false, error: "Файл занят другой программой." } : { ok: true, error: "" } });
    });
    await page.click("#sel-delete");
    assert.equal(await dialogText(page), "Удалить выбранные файлы с компьютера (2 приложения, 20.0 МБ)? С iPhone они не удалятся. Чтобы поставить их снова, придётся скачать заново.");
    await page.click("#dlg-ok");
    await page.waitForFunction(() => $("dlg-text").textContent === "Файл занят другой программой.");
    await page.click("#dlg-ok");
    assert.deepEqual(deleted, ["/lib/Alpha.ipa", "/lib/Gamma.ipa"]);
    // The count is redrawn once the batch has refreshed the state, after the last dialog.
    await page.waitForFunction(() => $("sel-count").textContent.trim() === "1", null, { timeout: 120000 });
    await page.closeAll();
  });

  it("writes the import's three sentences and the folder with a failure", async () => {
    const page = await show(filledState({ files }));
    const names = Array.from({ length: 12 }, (_, i) => "App " + (i + 1));
    let answer = { ok: true, error: "", result: { added: 12, known: 1, damaged: 2, names } };
    await page.route("**/api/library-import", (r) => r.fulfill({ json: answer }));
    const cases = [
      [{ ok: true, error: "", result: { added: 12, known: 1, damaged: 2, names } },
        "Добавлено: 12 (App 1, App 2, App 3, App 4, App 5, App 6, App 7, App 8, App 9, App 10 и ещё 2). Уже были в библиотеке: 1. Повреждены или не докопированы: 2."],
      [{ ok: true, error: "", result: { added: 0, known: 3, damaged: 0, names: [] } }, "Добавлено: 0. Уже были в библиотеке: 3."],
      [{ ok: true, error: "", result: { added: 1, known: 0, damaged: 0, names: ["Solo"] } }, "Добавлено: 1 (Solo)."],
      [{ ok: false, error: "Папка загрузок недоступна.", result: { added: 0, known: 0, damaged: 0, names: null } },
        "Папка загрузок недоступна. Папка: /home/user/Downloads/Kelvane"],
    ];
    for (const [a, want] of cases) {
      answer = a;
      await page.click("#lib-import");
      assert.equal(await dialogText(page), want);
      await page.click("#dlg-ok");
      await page.waitForSelector("#dlg", { state: "hidden" });
    }
    // Clearing the library names what goes.
    const clear = page.waitForRequest((r) => r.url().endsWith("/api/clear-library"));
    await page.click("#lib-clear");
    assert.equal(await dialogText(page), "Удалить все скачанные приложения с компьютера (3 приложения, 30.0 МБ)? С iPhone они не удалятся, свои файлы останутся. Чтобы поставить их снова, придётся скачать заново.");
    await page.click("#dlg-ok");
    await clear;
    await page.closeAll();
  });
});

describe("drop zone", () => {
  it("highlights while files are dragged over inner elements, and uploads dropped files one after the other", async () => {
    const page = await show(filledState());
    const uploads = [];
    await page.route("**/api/drop?*", async (r) => {
      const name = new URL(r.request().url()).searchParams.get("name");
      uploads.push([name, r.request().headers()["x-token"] === app.token, r.request().postDataBuffer().length]);
      r.fulfill({ json: name.endsWith(".zip")
        ? { ok: true, error: "", name, result: { added: 2, known: 0, damaged: 0, names: ["Alpha", "Beta"] } }
        : name.startsWith("bad") ? { ok: false, error: "Можно добавить только файлы .ipa и .zip", name: "" } : { ok: true, error: "", name } });
    });
    const over = () => page.locator("#drop").evaluate((e) => e.classList.contains("over"));
    await page.evaluate(() => {
      window.dt = new DataTransfer();
      dt.items.add(new File(["a".repeat(3000)], "Моё приложение.ipa"));
      dt.items.add(new File(["z".repeat(10)], "Kelvane - Alpha, Beta.zip"));
      dt.items.add(new File(["b"], "bad.txt"));
      const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
      window.fire = fire;
      fire($("drop"), "dragenter");
      fire($("drop-dir"), "dragenter");
      fire($("drop"), "dragleave");
    });
    assert.equal(await over(), true, "still inside the zone's inner element");
    await page.evaluate(() => fire($("drop-dir"), "dragleave"));
    assert.equal(await over(), false);
    const accepted = await page.evaluate(() => { fire(document.body, "dragenter"); return !document.body.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: dt })); });
    assert.equal(accepted, true, "the page takes the drop, not the browser");
    await page.evaluate(() => fire($("s01"), "drop"));
    assert.equal(await over(), false);
    assert.equal(await dialogText(page), "Добавлено: 2 (Alpha, Beta).");
    await page.click("#dlg-ok");
    await page.waitForFunction(() => $("dlg-text").textContent === "Можно добавить только файлы .ipa и .zip");
    await page.click("#dlg-ok");
    assert.deepEqual(uploads, [["Моё приложение.ipa", true, 3000], ["Kelvane - Alpha, Beta.zip", true, 10], ["bad.txt", true, 1]]);
    assert.equal(await text(page, "#drop-status"), "", "cleared after the failure");
    await page.closeAll();
  });
});

describe("drop zone answers", () => {
  it("names the file a repeated drop matches, and an archive with nothing new says so", async () => {
    const page = await show(filledState());
    await page.route("**/api/drop?*", (r) => {
      const name = new URL(r.request().url()).searchParams.get("name");
      r.fulfill({ json: name.endsWith(".zip")
        ? { ok: true, error: "", name, result: { added: 0, known: 2, damaged: 0, names: null } }
        : { ok: true, error: "", name: "Мой тестовый.ipa", duplicate: true } });
    });
    const dropFiles = (files) => page.evaluate((files) => {
      const dt = new DataTransfer();
      for (const [body, name] of files) dt.items.add(new File([body], name));
      $("drop").dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: dt }));
    }, files);
    await dropFiles([["a", "Мой тестовый копия.ipa"]]);
    await page.waitForFunction(() => $("drop-status").textContent === "Этот файл уже есть в папке: Мой тестовый.ipa");
    const long = "Kelvane - Alpha, Beta, Gamma, Delta, Epsilon - 2026-12-17 08-05.zip";
    await dropFiles([["z", long]]);
    assert.equal(await dialogText(page), "Все приложения из архива уже есть: 2.");
    await page.click("#dlg-ok");
    assert.equal(await text(page, "#drop-status"), "Добавлено: " + long, "the archive's name whole");
    await page.closeAll();
  });
});

describe("English and redraws of the lower half", () => {
  const variants = [
    filledState({ files: [lib("Alpha"), own("Mine")], update: { version: "1.7.0", auto: true, pct: 0, error: "Файл обновления не прошёл проверку. Скачайте программу с сайта https://example.com" },
      setup: { ipatool: false, apple: "missing", ok: false, platform: "windows" },
      jobs: [job(1, { kind: "setup", stage: "apple-extract", pct: -1 }), job(2, { kind: "download", stage: "download", pct: 10, account: "an***@example.com" }),
        job(3, { title: "Gamma", stage: "install", done: true, error: "Разблокируйте iPhone и повторите.", note: "Отменено." })] }),
    filledState({ device: { connected: true, problem: "not_trusted" }, installed: null, files: [lib("Alpha")],
      setup: { ipatool: true, apple: "stopped", ok: false, platform: "windows" }, update: { version: "1.7.0", auto: true, stage: "download", pct: 3 } }),
    filledState({ device: { connected: false, problem: "no_device" }, installed: null, disk: undefined }),
    // A locked phone, and every kind of progress line.
    filledState({ device: { connected: true, problem: "locked" }, installed: null, files: [lib("Beta")],
      setup: { ipatool: false, apple: "builtin", ok: false, platform: "linux" },
      jobs: [job(4, { kind: "setup", stage: "ipatool", pct: 40, bytes: 4_000_000, total: 10_000_000, speed: 500_000 }),
        job(5, { kind: "download", stage: "download", bytes: 12_000_000, total: 240_000_000, speed: 2_000_000, account: "an***@example.com" }),
        job(6, { kind: "download", title: "Gamma", stage: "finish", bytes: 5_000_000, total: 5_000_000 }),
        job(7, { kind: "download", title: "Beta Social", stage: "download" }),
        job(8, { title: "Beta", stage: "done", pct: 100, done: true, file: "/lib/Beta.ipa", note: "Установлено на Test iPhone" })] }),
  ];

  it("leaves no Russian in English mode and redraws an unchanged state without a DOM mutation", async () => {
    let doc = variants[0];
    const page = await show(() => doc, { locale: "en-US" });
    const problems = [];
    for (const [i, v] of variants.entries()) {
      doc = v;
      await nextPoll(page);
      if (i === 0) await page.locator("#lib-all").check();
      const left = await cyrillicLeft(page);
      for (const t of left) problems.push(`state ${i}: ${t}`);
      const mutations = await page.evaluate(async () => {
        const n = [];
        // A failed artwork removing itself from its tile is the image loading, not a redraw.
        const artwork = (m) => m.target.classList && m.target.classList.contains("tile") && [...m.removedNodes].every((x) => x.nodeName === "IMG") && !m.addedNodes.length;
        const o = new MutationObserver((r) => { for (const m of r) if (!artwork(m)) n.push(m.type + " " + (m.target.id || m.target.className || m.target.nodeName) + " " + (m.attributeName || "")); });
        o.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        render();
        await refresh();
        await new Promise((r) => setTimeout(r, 50));
        o.disconnect();
        return n;
      });
      if (mutations.length) problems.push(`state ${i}: mutations on an unchanged redraw: ${mutations.join("; ")}`);
    }
    for (const sel of ["[data-act=closes]", "#lib-import", "#sel-delete", "#lib-clear"]) {
      doc = filledState({ files: [lib("Alpha")], installed: { "com.example.alpha": "1.0" } });
      await nextPoll(page);
      if (sel === "#sel-delete") await page.locator("#lib-all").check();
      await page.route("**/api/library-import", (r) => r.fulfill({ json: { ok: true, error: "", result: { added: 12, known: 1, damaged: 2, names: Array(12).fill("X") } } }));
      await page.click(sel);
      const t = await dialogText(page);
      if (/[А-Яа-яЁё]/.test(t)) problems.push(`${sel}: ${t}`);
      await page.click("#dlg-cancel:visible, #dlg-ok >> nth=0").catch(() => {});
      await page.keyboard.press("Escape");
      await page.waitForSelector("#dlg", { state: "hidden" });
    }
    assert.deepEqual(problems, []);
    await page.closeAll();
  });

  for (const colorScheme of ["light", "dark"]) {
    it(`has no serious or critical accessibility violation with files, a selection, jobs and the strip (${colorScheme})`, async () => {
      let doc = variants[0];
      const page = await show(() => doc, { colorScheme });
      const found = [];
      for (const [i, v] of variants.entries()) {
        doc = v;
        await nextPoll(page);
        if (i === 0) await page.locator("#lib-all").check();
        found.push(...await axeViolations(page));
      }
      assert.deepEqual([...new Set(found)], []);
      await page.closeAll();
    });
  }
});
