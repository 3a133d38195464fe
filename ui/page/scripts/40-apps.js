// Section 02 "Приложения": the tabs and the app row that three of them share.

let currentTab = "popular";

const phoneReady = (s) => !!(s.device && s.device.connected && !s.device.problem);
const catalogList = (s) => (s.catalog && s.catalog.list) || [];
// The catalog's apps by id → the program's icon for it ("" while it has none: only icons that
// exist are asked for), made once per state document.
const CATALOG_ICONS = new WeakMap();
function catalogIcons(s) {
  let icons = CATALOG_ICONS.get(s);
  if (!icons) CATALOG_ICONS.set(s, (icons = new Map(catalogList(s).map((a) => [a.id, a.icon || ""]))));
  return icons;
}

// Apps being downloaded or installed, by job title (the app's name); a later job replaces an
// earlier one of the same title.
function busyApps(s) {
  const busy = new Map();
  for (const j of s.jobs || []) if (!j.done && (j.kind === "download" || j.kind === "install")) busy.set(j.title, j);
  return busy;
}

// What the iPhone has of a bundle: "" (nothing or not ready), "on" (same or unknown version),
// or a line naming an older or newer installed version.
function installedLine(s, bundle, version) {
  const inst = s.installed;
  const key = String(bundle || "").toLowerCase();
  if (!phoneReady(s) || !inst || !key || !(key in inst)) return "";
  const have = inst[key];
  if (version && have) {
    const c = cmpVersion(have, version);
    if (c < 0) return "На iPhone старая версия " + have;
    if (c > 0) return "На iPhone новее: " + have;
  }
  return "on";
}

function pillHTML(job) {
  const pct = jobPct(job);
  const text = job.stage === "finish" ? "Завершаем…" : pct >= 0 ? pct + "%" : job.bytes > 0 ? mb(job.bytes) : STAGE[job.stage] || job.stage || "…";
  return `<span class="pill" role="status">${esc(text)}${barHTML("pill-" + job.id, pct)}</span>`;
}

// One app row. o: {may (downloads possible), busy (busyApps), owned (true, false or
// undefined for no mark), checking (the running pass has yet to answer for it), extra (markup of an extra button), phoneTab (a row of the phone's
// list)}.
function appRow(s, app, o) {
  const bundle = app.bundle || app.bundleID || "";
  const have = (s.downloaded || []).includes(app.id);
  const phone = app.offloaded ? "cloud" : o.phoneTab ? "on" : installedLine(s, bundle, app.version);
  const inCatalog = catalogIcons(s).has(app.id);
  const catalogIcon = catalogIcons(s).get(app.id) || "";

  const lines = [];
  if (o.owned === true) lines.push('<span class="owned-line"><span class="dot"></span>На аккаунте</span>');
  else if (o.owned === false) lines.push('<span class="muted">Нет на аккаунте</span>');
  else if (o.checking) lines.push('<span class="muted checking"><span class="spin"></span>Проверяем…</span>');
  if (phone === "cloud") lines.push(`<span title="Выгружено: на iPhone остались значок и данные, самого приложения нет">${ic("cloud")}Выгружено</span>`);
  else if (phone === "on") { if (!o.phoneTab) lines.push('<span><span class="tag ok">На iPhone</span></span>'); }
  else if (phone) lines.push(`<span class="old-line">${esc(phone)}</span>`);

  let acts = o.extra || "";
  const job = o.busy.get(app.name);
  if (job) {
    if (job.kind === "download") {
      acts += `<button type="button" class="icon-btn" data-act="job-cancel" data-id="${esc(job.id)}" title="Отменить скачивание" aria-label="Отменить скачивание">${ic("x")}</button>`;
    }
    acts += pillHTML(job);
  } else {
    const install = phoneReady(s) && !o.phoneTab;
    const off = !o.may || have || o.owned === false;
    const [label, title, cls] = have ? [ic("check") + "Скачано", "Оно в разделе «Скачанные приложения»", ""]
      : install ? [ic("phone") + "Установить", "Скачает приложение и установит на iPhone", " primary"]
      : [ic("download") + "Скачать", "", ""];
    acts += `<button type="button" class="btn sm${cls}" data-act="app-get" data-id="${esc(app.id)}" data-name="${esc(app.name)}"` +
      ` data-bundle="${esc(bundle)}" data-install="${install ? 1 : 0}"${title ? ` title="${title}"` : ""}${off ? " disabled" : ""}>${label}</button>`;
  }
  return `<div class="app-main">${appIcon(app.icon || catalogIcon, app.name)}<div class="app-text">` +
    `<div class="app-name"${inCatalog ? "" : ' translate="no"'}>${esc(app.name)}</div><div class="app-sub">${esc(bundle || app.id)}</div></div></div>` +
    `<div class="app-id">${esc(app.id)}</div><div class="app-state">${lines.join("")}</div><div class="app-acts">${acts}</div>`;
}

// The question before installing over an app the phone has, naming the app.
function reinstallQuestion(name) {
  return "«" + name + "» уже есть на iPhone. Установить заново? Данные приложения на iPhone сохранятся.";
}

// Draws a paged list of apps into <key>-rows / <key>-pager, or the empty text.
function drawApps(key, items, rowOf, emptyText, appOf = (x) => x) {
  const { rows, pager } = pageOf(key, items);
  const list = rows.map((x) => { const a = appOf(x); return { key: String(a.id || a.bundle || a.bundleID), html: rowOf(x) }; });
  if (!items.length) list.push({ key: "-", html: esc(emptyText), cls: "empty" });
  setRows($(key + "-rows"), list, "app-row");
  setHTML($(key + "-pager"), pager);
}

ACTIONS["app-get"] = async (b) => {
  const s = S || {};
  const install = b.dataset.install === "1";
  const bundle = b.dataset.bundle.toLowerCase();
  if (install && bundle && s.installed && bundle in s.installed) {
    const again = await ask(reinstallQuestion(b.dataset.name), "Установить");
    if (!again) return;
  }
  b.disabled = true;
  const body = { id: Number(b.dataset.id), name: b.dataset.name, install };
  const a = await act("download", body);
  if (!a.ok) { forget(b); render(); }
};

ACTIONS["job-cancel"] = (b) => act("jobs/cancel", { id: Number(b.dataset.id) });

function openTab(name) {
  currentTab = name;
  for (const t of document.querySelectorAll("#app-tabs [data-tab]")) {
    const on = t.dataset.tab === name;
    setAttr(t, "aria-selected", String(on));
    setAttr(t, "tabindex", on ? null : "-1");
    show($("pane-" + t.dataset.tab), on);
  }
  if (name === "phone" && !phone.list && !phone.req) loadPhone();
  render();
}

function openCatalogSearch() {
  openTab("popular");
  $("popular-search").focus();
}

onSetup(() => {
  const tabs = [...document.querySelectorAll("#app-tabs [data-tab]")];
  for (const t of tabs) t.addEventListener("click", () => openTab(t.dataset.tab));
  $("app-tabs").addEventListener("keydown", (e) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    const i = tabs.findIndex((t) => t.dataset.tab === currentTab);
    const next = tabs[(i + (e.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length];
    openTab(next.dataset.tab);
    next.focus();
  });
});

onRender((s) => {
  const active = activeProfile(s);
  setText($("apps-desc"), canDownload(s) ? "Аккаунт " + pName(active) + ": скачайте приложение из App Store на этот компьютер."
    : "Сначала войдите в Apple ID (шаг 1).");
});
