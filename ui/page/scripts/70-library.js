// Section 04 "Скачанные приложения": the library with selection, batch install and delete,
// export and import; and what library and own-file rows share.

const libSel = new Set();   // selected library paths, kept across redraws
const INSTALL_BATCH = 100;  // paths per "/api/install-many" call, the program's limit

const libraryFiles = (s) => (s.files || []).filter((f) => f.library);
const ownFiles = (s) => (s.files || []).filter((f) => !f.library);
const baseName = (p) => String(p ?? "").split(/[\\/]/).pop();
const sizeOf = (files) => files.reduce((n, f) => n + (f.size || 0), 0);
const installRunning = (s) => (s.jobs || []).some((j) => j.kind === "install" && !j.done);
const canInstall = (s) => phoneReady(s) && !installRunning(s);

// Paths of files that downloads of this session produced (their jobs are still listed).
function newPaths(s) {
  return new Set((s.jobs || []).filter((j) => j.kind === "download" && j.done && !j.error && !j.canceled && j.file).map((j) => j.file));
}

// Library rows: this session's downloads first, then the state's order.
function libraryRows(s) {
  const fresh = newPaths(s);
  const files = libraryFiles(s);
  return [...files.filter((f) => fresh.has(f.path)), ...files.filter((f) => !fresh.has(f.path))];
}

// The selection without the paths that left the library.
function pruneSelection(s) {
  const have = new Set(libraryFiles(s).map((f) => f.path));
  for (const p of [...libSel]) if (!have.has(p)) libSel.delete(p);
}
const selectedFiles = (s) => libraryRows(s).filter((f) => libSel.has(f.path));

// A damaged file (its ZIP directory or app metadata cannot be read) is marked and cannot be
// installed; the button says why.
const damagedTag = (f) => (f.damaged ? '<span class="tag bad">Файл повреждён</span>' : "");

// A file whose app needs a newer iOS than the connected phone has: the phone would refuse
// it, so it is marked and its install is off with the reason.
const tooNewFor = (s, f) => !!(f.minIos && phoneReady(s) && s.device.ios && cmpVersion(s.device.ios, f.minIos) < 0);
const iosTag = (s, f) => (tooNewFor(s, f) ? `<span class="tag bad">${esc("Нужна iOS " + f.minIos)}</span>` : "");

// The delete and install buttons of a file row (library and own files alike).
function fileActs(s, f) {
  const ok = canInstall(s) && !f.damaged && !tooNewFor(s, f);
  const why = f.damaged ? "Файл повреждён: " + f.damaged
    : tooNewFor(s, f) ? "На iPhone iOS " + s.device.ios + ", а этой версии нужна iOS " + f.minIos
    : phoneReady(s) ? "" : "Подключите iPhone";
  return `<button type="button" class="icon-btn danger" data-act="file-delete" data-path="${esc(f.path)}" title="Удалить" aria-label="Удалить">${ic("trash")}</button>` +
    `<button type="button" class="btn sm primary" data-act="file-install" data-path="${esc(f.path)}" data-bundle="${esc(f.bundle || "")}"` +
    `${why ? ` title="${esc(why)}"` : ""}${ok ? "" : " disabled"}>${ic("phone")}Установить</button>`;
}

function libraryRow(s, f, fresh) {
  const on = installedLine(s, f.bundle, f.version) === "on";
  const anyVersion = !!(f.bundle && s.installed && String(f.bundle).toLowerCase() in s.installed);
  const tags = (fresh ? '<span class="tag accent">Новое</span>' : "") + (on ? '<span class="tag ok">На iPhone</span>' : "") + damagedTag(f) + iosTag(s, f);
  const facts = [f.version ? "Версия " + f.version : "", f.minIos ? "iOS " + f.minIos + "+" : ""].filter(Boolean).join(" · ");
  const checked = libSel.has(f.path);
  const title = f.title || f.name;
  return `<label class="check"><input type="checkbox" class="lib-pick" data-path="${esc(f.path)}"${checked ? " checked" : ""} aria-label="${esc(title)}"></label>` +
    `<div class="app-main">${appIcon(fileIconURL(f.path), title)}<div class="app-text">` +
    `<div class="app-name-line"><span class="app-name" translate="no">${esc(title)}</span>${tags}</div>` +
    `<div class="app-sub"><span>${esc(mb(f.size))}</span>${facts ? ` <span class="lib-facts">${esc(facts)}</span>` : ""}` +
    (anyVersion ? ` <button type="button" class="link" data-act="closes" data-apple="${esc(f.appleId || "")}">Закрывается?</button>` : "") +
    `</div></div></div><div class="app-id">${esc(mb(f.size))}</div><div class="app-id">${esc(f.appleId || "")}</div>` +
    `<div class="app-acts">${fileActs(s, f)}</div>`;
}

onRender((s) => {
  if (S) pruneSelection(s);
  const files = libraryRows(s);
  const fresh = newPaths(s);
  const total = sizeOf(files);
  setText($("lib-size"), mb(total) || "0 МБ");
  setText($("lib-count"), "· " + (files.length ? appsWord(files.length) : "нет файлов") + " на этом компьютере");
  show($("lib-export"), files.length > 0);
  show($("lib-clear"), files.length > 0);
  setText($("lib-export").querySelector("span"), libSel.size ? "Выбранные в архив (" + libSel.size + ")" : "Всё в архив");
  setText($("lib-note"), "Перенести на другой компьютер: «В архив», затем на другом компьютере перетащите архив в окно Kelvane или положите его в папку " +
    (s.dir || "") + " и нажмите «Добавить из папки». Приложение запустится, если на iPhone в App Store выполнен вход в тот Apple ID, с которого оно скачано.");

  const all = $("lib-all");
  const n = files.filter((f) => libSel.has(f.path)).length;
  if (all.checked !== (n > 0 && n === files.length)) all.checked = n > 0 && n === files.length;
  if (all.indeterminate !== (n > 0 && n < files.length)) all.indeterminate = n > 0 && n < files.length;
  setDisabled(all, !files.length);

  const { rows, pager } = pageOf("lib", files);
  const list = rows.map((f) => ({ key: f.path, html: libraryRow(s, f, fresh.has(f.path)) }));
  if (!files.length) list.push({ key: "-", html: "Пока пусто: скачайте приложение в разделе 02.", cls: "empty" });
  setRows($("lib-rows"), list, "app-row lib-row");
  setHTML($("lib-pager"), pager);

  // The floating bar of the selection.
  show($("sel-bar"), libSel.size > 0);
  // The floating bar gets room at the page's end, so that it covers no footer.
  setClass(document.body, "sel-open", libSel.size > 0);
  setText($("sel-count"), String(libSel.size));
  const install = $("sel-install");
  setDisabled(install, !canInstall(s));
  setAttr(install, "title", phoneReady(s) ? "Установить на iPhone по очереди" : "Подключите iPhone");
});


// A library or own file's shown name by its path.
function fileTitle(s, path) {
  const f = (s.files || []).find((x) => x.path === path);
  return (f && (f.title || f.name)) || baseName(path);
}

async function installFile(path, bundle) {
  const s = S || {};
  const key = String(bundle || "").toLowerCase();
  if (key && s.installed && key in s.installed) {
    const again = await ask(reinstallQuestion(fileTitle(s, path)), "Установить");
    if (!again) return;
  }
  await act("install", { path });
}

ACTIONS["file-install"] = (b) => installFile(b.dataset.path, b.dataset.bundle);

ACTIONS["file-delete"] = async (b) => {
  if (!(await ask("Удалить «" + fileTitle(S || {}, b.dataset.path) + "» с компьютера? С iPhone оно не удалится.", "Удалить"))) return;
  // A failed single delete is not reported: the file simply stays in the list.
  await api("delete-file", { path: b.dataset.path }).catch(() => {});
  libSel.delete(b.dataset.path);
  refresh();
};

ACTIONS.closes = (b) => {
  const who = b.dataset.apple || "тот Apple ID, с которого скачан файл";
  tell("Если приложение открывается и сразу закрывается, значит в App Store на iPhone выполнен вход в другой Apple ID.\n\n" +
    "На iPhone откройте Настройки → своё имя → Медиаматериалы и покупки, выйдите и войдите в " + who + ". Затем откройте приложение снова.\n\n" +
    "iCloud и данные на телефоне это не затронет.");
};

// "Добавлено: 12 (a, b, … и ещё 2)." — or "Добавлено: 0." when nothing was added.
function addedSentence(added, names) {
  if (!added) return "Добавлено: 0.";
  const list = (names || []).slice(0, 10).join(", ");
  const rest = (names || []).length - 10;
  return "Добавлено: " + added + " (" + list + (rest > 0 ? " и ещё " + rest : "") + ").";
}

function importSentences(r) {
  const out = [addedSentence(r.added || 0, r.names)];
  if (r.known > 0) out.push("Уже были в библиотеке: " + r.known + ".");
  if (r.damaged > 0) out.push("Повреждены или не докопированы: " + r.damaged + ".");
  return out.join(" ");
}

async function exportLibrary() {
  const s = S || {};
  const paths = selectedFiles(s).map((f) => f.path);
  const a = await act("library-export", { paths });
  if (a.ok) tell("Готово: " + appsWord(a.count || 0) + " в архиве " + baseName(a.file) +
    ". Папка с ним открылась. На другом компьютере положите архив в папку Kelvane внутри «Загрузок» и нажмите «Добавить из папки»." +
    (a.damaged ? " Повреждённые файлы не вошли: " + a.damaged + "." : ""));
}

async function deleteSelected() {
  const s = S || {};
  const files = selectedFiles(s);
  if (!files.length) return;
  const yes = await ask("Удалить выбранные файлы с компьютера (" + appsWord(files.length) + ", " + (mb(sizeOf(files)) || "0 МБ") +
    ")? С iPhone они не удалятся. Чтобы поставить их снова, придётся скачать заново.", "Удалить");
  if (!yes) return;
  for (const f of files) {
    let a;
    try { a = await api("delete-file", { path: f.path }); } catch { a = { ok: false, error: NO_PROGRAM }; }
    if (a.ok) libSel.delete(f.path);
    else await tell(a.error || NO_PROGRAM);
  }
  await refresh();
}

onSetup(() => {
  $("lib-rows").addEventListener("change", (e) => {
    const box = e.target.closest(".lib-pick");
    if (!box) return;
    box.checked ? libSel.add(box.dataset.path) : libSel.delete(box.dataset.path);
    render();
  });
  $("lib-all").addEventListener("change", () => {
    const files = libraryFiles(S || {});
    const all = files.length > 0 && files.every((f) => libSel.has(f.path));
    if (all) libSel.clear();
    else for (const f of files) libSel.add(f.path);
    render();
  });
  $("lib-export").addEventListener("click", exportLibrary);
  $("sel-export").addEventListener("click", exportLibrary);
  $("sel-delete").addEventListener("click", deleteSelected);
  $("sel-install").addEventListener("click", async () => {
    const paths = selectedFiles(S || {}).filter((f) => !f.damaged).map((f) => f.path);
    if (!paths.length) return;
    // The program takes at most 100 paths a call; larger selections go in turns, in order.
    for (let i = 0; i < paths.length; i += INSTALL_BATCH) {
      const a = await act("install-many", { paths: paths.slice(i, i + INSTALL_BATCH) });
      if (!a.ok) return;
    }
    libSel.clear();
    render();
  });
  $("lib-clear").addEventListener("click", async () => {
    const files = libraryFiles(S || {});
    const yes = await ask("Удалить все скачанные приложения с компьютера (" + appsWord(files.length) + ", " + (mb(sizeOf(files)) || "0 МБ") +
      ")? С iPhone они не удалятся, свои файлы останутся. Чтобы поставить их снова, придётся скачать заново.", "Удалить");
    if (yes) await act("clear-library");
  });
  $("lib-import").addEventListener("click", async () => {
    const a = await act("library-import", {}, true);
    if (!a.ok) tell((a.error || NO_PROGRAM) + " Папка: " + ((S && S.dir) || ""));
    else tell(importSentences(a.result || {}));
  });
});
