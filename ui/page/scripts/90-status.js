// The update strip, the components cell of the status strip, the title block's figures and
// the storage panel of the side column.

const upd = { closeAsked: false, starting: false };

// What the program tells once (a damaged file it replaced or restored), one dialog after the
// other: opening a dialog closes the one that is open.
const notices = { queue: [], showing: false };  // filled by refresh() as answers arrive
function onNotices(list) {
  notices.queue.push(...list);
  showNotices();
}
async function showNotices() {
  if (notices.showing) return;
  notices.showing = true;
  while (notices.queue.length) await tell(notices.queue.shift());
  notices.showing = false;
}

function updateText(u) {
  if (u.stage === "download") return "Скачиваем версию " + u.version + "… " + (u.pct || 0) + "%";
  if (u.stage === "restart") return "Перезапускаем Kelvane… Если это окно не закроется, закройте его сами.";
  return "Вышла версия " + u.version;
}

onRender((s) => {
  // A lasting fault of this run (the data folder cannot be written) stays on top.
  const problem = $("problem-strip");
  show(problem, !!s.problem);
  setText(problem, s.problem || "");

  const u = s.update;
  const strip = $("update-strip");
  show(strip, !!u);
  if (u) {
    let html = `<span class="upd-text">${ic("download")}<span>${esc(updateText(u))}</span></span>`;
    if (!u.stage) {
      html += `<button type="button" class="btn sm primary" data-act="update-start"${upd.starting ? " disabled" : ""}>Обновить</button>`;
      if (u.error) html += '<button type="button" class="btn sm" data-act="update-site">Открыть сайт</button>' +
        `<p class="upd-err">${esc(u.error)}</p>`;
    }
    setHTML(strip, html);
    // The program restarts itself; the page's window is asked to close once.
    if (u.stage === "restart" && !upd.closeAsked) {
      upd.closeAsked = true;
      window.close();
    }
  }

  if (!S) setCell("st-comp", "wait", "проверка…");
  else if (s.setup && s.setup.ok) setCell("st-comp", "ok", "готовы");
  else if (setupRunning(s)) setCell("st-comp", "wait", "ставятся…");
  else setCell("st-comp", "bad", "не готовы");
  if (!S) return;

  const fig = (id, value, small) => {
    const el = $(id);
    setText(el.querySelector(".fig-v"), value);
    setText(el.querySelector(".fig-s"), small);
  };
  const loggedIn = !!(s.account && s.account.loggedIn);
  fig("fig-acct", String(profileList(s).length), loggedIn ? "вход выполнен" : "сохранено");
  const lib = libraryFiles(s);
  const used = sizeOf(lib);
  fig("fig-lib", String(lib.length), mb(used) || "0 МБ");
  const running = (s.jobs || []).filter((j) => !j.done && j.kind !== "setup").length;
  fig("fig-jobs", String(running), running ? "в работе" : "нет задач");
  const dev = deviceState(s);
  fig("fig-phone", dev === "ready" ? (s.device.ios ? "iOS " + s.device.ios : "есть") : "—",
    dev === "ready" ? "подключён" : DEVICE_LOOK[dev].cell);

  const free = s.disk ? s.disk.free : undefined;
  let pct = 0;
  if (free !== undefined && used > 0) pct = Math.min(100, Math.max(2, Math.round(used / (used + free) * 100)));
  const freeText = free !== undefined
    ? ` <span class="storage-free" title="${esc("Свободно на диске: " + (mb(free) || "0 МБ"))}">${esc("/ " + Math.round(free / 1073741824) + " ГБ")}</span>` : "";
  setHTML($("storage"), `<p class="label">Хранилище</p><p class="storage-v"><b>${esc(mb(used) || "0 МБ")}</b>${freeText}</p>` +
    barHTML("storage", pct));
});

ACTIONS["update-start"] = async (b) => {
  upd.starting = true;
  b.disabled = true;
  try {
    await act("update/start");
  } finally {
    upd.starting = false;
    forget(b);
    render();
  }
};
ACTIONS["update-site"] = () => act("update/site");
