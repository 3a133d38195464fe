// Section 00 "Компоненты": ipatool and, on Windows, Apple's driver, installed by one setup job.

// The newest setup job (the list is oldest first), or null.
function lastSetup(s) {
  const jobs = (s.jobs || []).filter((j) => j.kind === "setup");
  return jobs.length ? jobs[jobs.length - 1] : null;
}
const setupRunning = (s) => { const j = lastSetup(s); return !!(j && !j.done); };
const setupFailed = (s) => { const j = lastSetup(s); return !!(j && j.done && (j.error || j.canceled)); };

// Short texts of the driver's steps for its tile.
const SETUP_STEP = {
  ipatool: "Скачивание…", "apple-download": "Скачивание…", "apple-verify": "Проверка подписи…",
  "apple-extract": "Распаковка…", "apple-install": "Подтвердите запрос Windows", "apple-service": "Запуск службы…",
};

// The tiles' states: done, wait, queued, now, failed; each with its text.
function componentTiles(s) {
  const setup = s.setup || {};
  const job = lastSetup(s);
  const running = !!(job && !job.done), failed = setupFailed(s);
  const stage = job ? job.stage : "";
  const appleStage = stage.startsWith("apple");
  const tiles = [];

  let state = "wait", text = "Скачивание · 18 МБ";
  const tool = s.ipatool || {};
  if (tool.avoided && !(stage === "ipatool" && running))
    [state, text] = ["failed", "ipatool " + tool.version + ": известная неполадка этой версии"];
  else if (setup.ipatool || appleStage) [state, text] = ["done", "Установлен"];
  // After its last byte the archive is checked and unpacked: a step of its own.
  else if (stage === "ipatool" && running) [state, text] = ["now", job.total > 0 && job.bytes >= job.total ? "Проверка и распаковка…" : "Скачивание…"];
  else if (stage === "ipatool" && failed) [state, text] = ["failed", "Не установлен"];
  tiles.push({ key: "ipatool", name: "ipatool", size: "Скачивание · 18 МБ", state, text,
    title: "Открытый клиент App Store с GitHub: github.com/majd/ipatool" });

  if (setup.platform === "windows") {
    state = "wait";
    text = setup.apple === "stopped" ? "Будет запущен" : setup.apple === "missing" ? "Для iPhone · 200 МБ" : "Проверка…";
    if (setup.apple === "running") [state, text] = ["done", "Установлен"];
    else if (appleStage && running) [state, text] = ["now", SETUP_STEP[stage] || STAGE[stage] || stage];
    else if (appleStage && failed) [state, text] = ["failed", "Не установлен"];
    else if (running) [state, text] = ["queued", "В очереди"];
    tiles.push({ key: "apple", name: "Драйвер Apple", size: "Для iPhone · 200 МБ", state, text,
      title: "Apple Mobile Device Support с сайта Apple (apple.com)" });
  }
  return tiles;
}

const TILE_MARK = { done: () => ic("check"), wait: () => ic("download"), queued: () => "2", now: () => '<span class="spin"></span>', failed: () => "!" };

function tileHTML(t) {
  return `<span class="comp-mark ${t.state}" aria-hidden="true">${TILE_MARK[t.state]()}</span>` +
    `<div class="comp-text"><b>${esc(t.name)}</b><span>${esc(t.text)}</span>${t.state === "now" ? '<span class="comp-prog"></span>' : ""}</div>` +
    (t.state === "now" ? '<span class="bar comp-bar"><i></i></span>' : "");
}

function setupButtonLabel(s) {
  const setup = s.setup || {};
  const windows = setup.platform === "windows";
  if (setupRunning(s)) return "Установка…";
  if (setupFailed(s)) return "Попробовать снова";
  if (!setup.ipatool && windows && setup.apple !== "running") return "Установить всё";
  if (setup.ipatool && setup.apple === "stopped") return "Запустить";
  return "Установить";
}

onRender((s) => {
  const setup = s.setup;
  const sec = $("s00");
  const running = setupRunning(s), failed = setupFailed(s);
  show(sec, !!setup && (!setup.ok || running || failed));
  if (!setup) return;
  const tiles = componentTiles(s);
  setRows($("comp-tiles"), tiles.map((t) => ({ key: t.key, html: tileHTML(t), cls: "comp-tile " + t.state })), "comp-tile");
  // The row's class and tooltip follow its state without rebuilding it, and the bar's width
  // is set in place, so that the spinner keeps turning.
  const job = lastSetup(s);
  const pct = job ? jobPct(job) : -1;
  for (const t of tiles) {
    const el = $("comp-tiles").querySelector(`[data-key="${t.key}"]`);
    if (el.className !== "comp-tile " + t.state) el.className = "comp-tile " + t.state;
    setAttr(el, "title", t.title);
    // How far a download is, set in place like the bar.
    const prog = el.querySelector(".comp-prog");
    if (prog) {
      const downloading = job && (job.stage === "apple-download" || (job.stage === "ipatool" && t.text === "Скачивание…"));
      setText(prog, downloading ? progressParts(job).join(" · ") : "");
    }
    const bar = el.querySelector(".comp-bar");
    if (bar) {
      setClass(bar, "indet", pct < 0);
      const w = pct < 0 ? "" : pct + "%";
      if (bar.firstChild.style.width !== w) bar.firstChild.style.width = w;
    }
  }
  show($("comp-admin"), setup.platform === "windows" && setup.apple !== "running" && !running);
  const err = failed ? job.error || "" : "";
  show($("comp-error"), !!err);
  setText($("comp-error"), err);
  const btn = $("comp-btn");
  setText(btn, setupButtonLabel(s));
  setDisabled(btn, running || !!setup.ok);
});

onSetup(() => {
  $("comp-btn").addEventListener("click", async () => {
    $("comp-btn").disabled = true;
    // The outcome shows in this section through the setup job, so the answer is not shown.
    await act("setup", {}, true);
  });
});
