// The versions of one app ("Версии…"): pages of ten from "/api/versions", newest first, each
// with "Скачать" and, with the iPhone ready, "Скачать и установить". The library keeps one
// file per app and account, so a version for an app already downloaded asks before it
// replaces that file.

const ver = { id: 0, name: "", page: 0, total: 0, list: null, req: null, status: "", back: null, timer: 0 };
const VERSIONS_PER_PAGE = 10;

function openVersions(id, name) {
  Object.assign(ver, { id: Number(id), name: name || String(id), page: 0, total: 0, list: null });
  ver.back = document.activeElement;
  clearTimeout(ver.timer);
  for (const el of [$("topbar"), $("wrap"), $("update-strip")]) el.inert = true;
  const back = $("ver");
  back.hidden = false;
  void back.offsetWidth;
  back.classList.add("open");
  setText($("ver-title"), "Версии: " + ver.name);
  loadVersions(0);
  $("ver-close").focus();
}

const versionsOpen = () => !$("ver").hidden && $("ver").classList.contains("open");

function closeVersions() {
  if (ver.req) ver.req.abort();
  ver.req = null;
  const back = $("ver");
  back.classList.remove("open");
  for (const el of [$("topbar"), $("wrap"), $("update-strip")]) el.inert = false;
  ver.timer = setTimeout(() => { back.hidden = true; }, 200);
  if (ver.back && ver.back.isConnected) ver.back.focus();
}

async function loadVersions(page) {
  if (ver.req) ver.req.abort();
  const req = (ver.req = new AbortController());
  ver.page = page;
  ver.status = "Читаем версии у Apple…";
  drawVersions();
  let a;
  try {
    a = await api("versions", { id: ver.id, page }, req.signal);
  } catch (e) {
    if (req.signal.aborted) return;
    a = { ok: false, error: NO_PROGRAM };
  }
  if (ver.req !== req) return;
  ver.req = null;
  if (!a.ok) {
    ver.list = null;
    ver.status = a.error || NO_PROGRAM;
  } else {
    ver.list = a.versions || [];
    ver.total = a.total || 0;
    ver.status = ver.total ? "" : "Apple не назвала ни одной версии этого приложения.";
  }
  drawVersions();
}

function drawVersions() {
  if ($("ver").hidden) return;
  const s = S || {};
  const may = canDownload(s);
  const ready = phoneReady(s);
  const rows = (ver.list || []).map((v) => {
    const shown = v.version || v.id;
    const data = ` data-v="${esc(v.id)}" data-shown="${esc(shown)}"${may ? "" : " disabled"}`;
    return `<div class="ver-row"><div class="ver-text"><span class="app-name">${esc(shown)}</span>` +
      `<span class="muted">${esc(v.date || "")}</span></div><div class="app-acts">` +
      `<button type="button" class="btn sm" data-act="ver-get" data-install="0"${data}>${ic("download")}Скачать</button>` +
      (ready ? `<button type="button" class="btn sm primary" data-act="ver-get" data-install="1"${data}>${ic("phone")}Скачать и установить</button>` : "") +
      "</div></div>";
  });
  setHTML($("ver-rows"), rows.join(""));
  setText($("ver-status"), ver.status);
  let pager = "";
  if (ver.list && ver.total > VERSIONS_PER_PAGE) {
    const from = ver.page * VERSIONS_PER_PAGE + 1;
    const to = Math.min(ver.total, from + VERSIONS_PER_PAGE - 1);
    const last = Math.ceil(ver.total / VERSIONS_PER_PAGE) - 1;
    pager = `<span class="muted">${from}–${to} из ${ver.total}</span>` +
      `<button type="button" class="btn sm" data-act="ver-page" data-page="${ver.page - 1}"${ver.page > 0 ? "" : " disabled"}>← Назад</button>` +
      `<button type="button" class="btn sm" data-act="ver-page" data-page="${ver.page + 1}"${ver.page < last ? "" : " disabled"}>Далее →</button>`;
  }
  setHTML($("ver-pager"), pager);
}

ACTIONS["app-versions"] = (b) => openVersions(b.dataset.id, b.dataset.name);
ACTIONS["ver-page"] = (b) => loadVersions(Number(b.dataset.page));
ACTIONS["ver-get"] = async (b) => {
  const s = S || {};
  if ((s.downloaded || []).includes(ver.id)) {
    const replace = await ask("В библиотеке уже есть файл этого приложения с этого аккаунта. Заменить его версией " + b.dataset.shown + "?", "Заменить");
    if (!replace) return;
  }
  const a = await act("download", { id: ver.id, name: ver.name, install: b.dataset.install === "1", version: b.dataset.v });
  if (a.ok) closeVersions();
};

// The program tries versions, newest first and then halving, until it has the newest one that
// runs on the connected iPhone, and installs it.
async function fitVersion(id, name) {
  const s = S || {};
  if ((s.downloaded || []).includes(Number(id))) {
    const replace = await ask("Kelvane найдёт самую новую версию, которая работает на этом iPhone, и заменит ею файл этого приложения в библиотеке. Продолжить?", "Подобрать");
    if (!replace) return;
  }
  await act("download", { id: Number(id), name, install: true, fit: true });
}
ACTIONS["app-fit"] = (b) => fitVersion(b.dataset.id, b.dataset.name);

onSetup(() => {
  $("ver-close").addEventListener("click", closeVersions);
  $("ver").addEventListener("click", (e) => { if (e.target === $("ver")) closeVersions(); });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && versionsOpen() && !dialog.resolve) { e.preventDefault(); closeVersions(); }
  });
});

onRender(() => drawVersions());
