// The top bar's switches, the section menu, keyboard shortcuts and the start of the page.

// A choice the program could not keep (a full disk, a read-only data folder) is undone and
// the reason shown: it would be gone at the next start.
function saveSettings(undo) {
  api("settings", { theme: THEME, lang: langChosen })
    .then((a) => {
      if (a && a.ok === false) {
        undo();
        tell(a.error || "");
      }
    })
    .catch(() => {});
}

function markPrefs() {
  for (const b of document.querySelectorAll("[data-theme-btn]")) setAttr(b, "aria-pressed", String(b.dataset.themeBtn === THEME));
  for (const b of document.querySelectorAll("[data-lang-btn]")) setAttr(b, "aria-pressed", String(b.dataset.langBtn === LANG));
}

// Pressing the theme already set returns to following the system.
function setTheme(theme) {
  const was = THEME;
  THEME = theme === THEME ? "system" : theme;
  ROOT.classList.add("theming");
  clearTimeout(setTheme.timer);
  setTheme.timer = setTimeout(() => ROOT.classList.remove("theming"), 320);
  ROOT.dataset.theme = THEME;
  markPrefs();
  saveSettings(() => {
    THEME = was;
    ROOT.dataset.theme = THEME;
    markPrefs();
  });
}

function setLang(lang) {
  if (lang === LANG) return;
  const was = [LANG, langChosen];
  LANG = langChosen = lang;
  applyLanguage();
  markPrefs();
  render();
  saveSettings(() => {
    [LANG, langChosen] = was;
    applyLanguage();
    markPrefs();
    render();
  });
}

function setupPrefs() {
  $("prefs").innerHTML =
    '<div class="seg" role="group" aria-label="Тема">' +
    `<button type="button" data-theme-btn="light" title="Светлая тема" aria-label="Светлая тема">${ic("sun")}</button>` +
    `<button type="button" data-theme-btn="dark" title="Тёмная тема" aria-label="Тёмная тема">${ic("moon")}</button></div>` +
    '<div class="seg" role="group" aria-label="Язык">' +
    '<button type="button" data-lang-btn="ru">RU</button><button type="button" data-lang-btn="en">EN</button></div>';
  $("prefs").addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b) return;
    if (b.dataset.themeBtn) setTheme(b.dataset.themeBtn);
    if (b.dataset.langBtn) setLang(b.dataset.langBtn);
  });
}

// Section menu: the topmost section in view (the view less 80 px at the top and 55% at the
// bottom) is highlighted, the last one at the end of the page; a click holds its entry for a
// moment against the scrolling that follows.
const menu = { visible: new Set(), holdUntil: 0 };

function markMenu(id) {
  for (const a of document.querySelectorAll("#menu a")) setClass(a, "on", a.dataset.sec === id);
}

function updateMenu() {
  if (Date.now() < menu.holdUntil) return;
  const links = [...document.querySelectorAll("#menu a")];
  if (window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 4) {
    return markMenu(links[links.length - 1].dataset.sec);
  }
  const top = links.find((a) => menu.visible.has(a.dataset.sec));
  if (top) markMenu(top.dataset.sec);
}

function setupMenu() {
  const watcher = new IntersectionObserver((entries) => {
    for (const e of entries) e.isIntersecting ? menu.visible.add(e.target.id) : menu.visible.delete(e.target.id);
    updateMenu();
  }, { rootMargin: "-80px 0px -55% 0px" });
  for (const a of document.querySelectorAll("#menu a")) {
    const sec = $(a.dataset.sec);
    if (sec) watcher.observe(sec);
    a.addEventListener("click", () => {
      markMenu(a.dataset.sec);
      menu.holdUntil = Date.now() + 1200;
    });
  }
  addEventListener("scroll", updateMenu, { passive: true });
}

onRender((s) => {
  setText($("version"), s.version ? "v" + s.version : "");
  const jobs = (s.jobs || []).filter((j) => !j.done && j.kind !== "setup").length;
  setText($("menu-jobs"), jobs ? String(jobs) : "");
  const files = (s.files || []).filter((f) => f.library).length;
  setText($("menu-files"), files ? String(files) : "");
});

// Ctrl+K / Cmd+K: the catalog's search.
document.addEventListener("keydown", (e) => {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.code === "KeyK" || e.key.toLowerCase() === "k")) {
    e.preventDefault();
    if (typeof openCatalogSearch === "function") openCatalogSearch();
  }
});

// Called once, after every script and dictionary is in place.
function start() {
  placeIcons(document);
  setupPrefs();
  setupDialog();
  setupMenu();
  for (const fn of SETUP) fn();
  markPrefs();
  if (LANG === "en") applyLanguage();
  render();
  refresh();
  setInterval(refresh, 1500);
  const ping = () => api("ping").catch(() => {});
  ping();
  setInterval(ping, 20000);
  addEventListener("pagehide", (e) => { if (!e.persisted) navigator.sendBeacon("/bye?t=" + TOKEN); });
}
