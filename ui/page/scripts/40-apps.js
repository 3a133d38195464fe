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

// Apps being downloaded or installed, by job title (the app's name) and by "#" and the app id
// (an install's title is the name in the file, which may differ from the row's); a later job
// replaces an earlier one.
function busyApps(s) {
  const busy = new Map();
  for (const j of s.jobs || []) {
    if (j.done || (j.kind !== "download" && j.kind !== "install")) continue;
    busy.set(j.title, j);
    if (j.appId) busy.set("#" + j.appId, j);
  }
  return busy;
}

// The signed-in account's library file of an app (state "mine"), or undefined.
const libraryFileOf = (s, id) => (s.files || []).find((f) => f.library && f.mine && f.appId === id);

// The current version's minimum iOS from Apple's lookup service, asked for the rows drawn
// while an iPhone is ready; answers are kept for the page's life.
const store = { info: new Map(), want: new Set(), busy: false, timer: 0 };
function storeNeed(s, id) {
  if (!phoneReady(s) || !s.device.ios || !id) return "";
  if (!store.info.has(id)) {
    store.want.add(id);
    if (!store.timer && !store.busy) store.timer = setTimeout(askStore, 0);
    return "";
  }
  const v = store.info.get(id);
  return v && v.minIos && cmpVersion(s.device.ios, v.minIos) < 0 ? v.minIos : "";
}
async function askStore() {
  store.timer = 0;
  const ids = [...store.want].slice(0, 50);
  if (!ids.length) return;
  for (const id of ids) store.want.delete(id);
  store.busy = true;
  let a = null;
  try { a = await api("lookup", { ids: ids.map(String) }); } catch (e) { console.log("lookup", e); }
  store.busy = false;
  // Unanswered ids count as unknown for the page's life rather than being asked again and again.
  for (const id of ids) store.info.set(id, (a && a.ok && a.apps && a.apps[id]) || null);
  if (store.want.size) store.timer = setTimeout(askStore, 0);
  render();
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

// The one action that follows the app's path: "Скачать" without a library file of this
// account; with one and a ready iPhone "Установить" (the phone lacks it or keeps only its
// icon), "Обновить на iPhone" (the phone's version is lower) or an inactive "Установлено";
// "Подобрать версию" where the version at hand needs a newer iOS than the phone's.
function mainButton(s, app, o, { bundle, have, need, phone }) {
  const file = have ? libraryFileOf(s, app.id) : undefined;
  const ready = phoneReady(s);
  const data = ` data-id="${esc(app.id)}" data-name="${esc(app.name)}" data-bundle="${esc(bundle)}"`;
  const btn = (act, cls, label, title, off, extra = "") =>
    `<button type="button" class="btn sm${cls}" data-act="${act}"${data}${extra}${title ? ` title="${esc(title)}"` : ""}${off ? " disabled" : ""}>${label}</button>`;
  const fit = (title) => btn("app-fit", " primary", ic("search") + "Подобрать версию", title, !o.may);
  if (!file) {
    if (need && o.owned !== false) return fit("Нужна iOS " + need + ": Kelvane найдёт версию, которая работает на этом iPhone");
    return btn("app-get", "", ic("download") + "Скачать", "", !o.may || have || o.owned === false, ' data-install="0"');
  }
  if (!ready) return btn("app-get", "", ic("check") + "Скачано", "Подключите iPhone, чтобы установить", true, ' data-install="0"');
  if (tooNewFor(s, file)) return fit("На iPhone iOS " + s.device.ios + ", а этой версии нужна iOS " + file.minIos);
  const key = String(file.bundle || bundle || "").toLowerCase();
  const onPhone = phone !== "cloud" && !!(s.installed && key && key in s.installed);
  const have_ = onPhone ? s.installed[key] : "";
  const path = ` data-path="${esc(file.path)}"`;
  if (!onPhone) return btn("row-install", " primary", ic("phone") + "Установить", "Установит файл из библиотеки, без нового скачивания", installRunning(s), path);
  if (file.version && have_ && cmpVersion(have_, file.version) < 0)
    return btn("row-install", " primary", ic("phone") + "Обновить на iPhone", "На iPhone " + have_ + ", в библиотеке " + file.version, installRunning(s), path);
  return btn("app-get", "", ic("check") + "Установлено", "", true, ' data-install="0"');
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

  // The iOS the app's current version needs, when the ready phone is older (not on the
  // phone's own list, whose apps run there already).
  const need = o.phoneTab ? "" : storeNeed(s, app.id);
  if (need) lines.push(`<span><span class="tag bad">${esc("Нужна iOS " + need)}</span></span>`);

  let acts = o.extra || "";
  const job = o.busy.get("#" + app.id) || o.busy.get(app.name);
  if (job) {
    if (job.kind === "download") {
      acts += `<button type="button" class="icon-btn" data-act="job-cancel" data-id="${esc(job.id)}" title="Отменить скачивание" aria-label="Отменить скачивание">${ic("x")}</button>`;
    }
    acts += pillHTML(job);
  } else {
    acts += `<button type="button" class="btn sm" data-act="app-versions" data-id="${esc(app.id)}" data-name="${esc(app.name)}"` +
      ` title="Версии приложения"${o.may ? "" : " disabled"}>Версии…</button>`;
    acts += mainButton(s, app, o, { bundle, have, need, phone });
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

ACTIONS["row-install"] = (b) => act("install", { path: b.dataset.path });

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
