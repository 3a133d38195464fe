// Page-wide state, the calls to the program, state polling and the redraw discipline.

// The program fills these in on the root element, not in the script: the script's text
// stays what the page's policy allows by its hash.
const ROOT = document.documentElement;
const TOKEN = ROOT.dataset.token || "";
const LANG_SET = ROOT.dataset.lang || "";
let THEME = ROOT.dataset.theme || "system";
let LANG = LANG_SET || (/^ru/i.test(navigator.language || "") ? "ru" : "en");
let langChosen = LANG_SET;   // what is saved: the placeholder's value until the user picks one
let S = null;                // the last applied state document
let sentCount = 0, appliedCount = 0;
const pages = {};            // page number per list key

const $ = (id) => document.getElementById(id);

// POST /api/<path> with the token; a non-2xx answer raises "HTTP <status>".
async function api(path, body, signal) {
  const r = await fetch("/api/" + path, {
    method: "POST",
    headers: { "X-Token": TOKEN, "Content-Type": "application/json" },
    body: JSON.stringify(body || {}),
    signal,
  });
  if (!r.ok) throw new Error("HTTP " + r.status);
  return r.json();
}

const NO_PROGRAM = "Нет связи с программой. Если окно Kelvane закрыто, запустите её снова.";

// An action: the call, then a state refresh. A refusal or failure shows in a dialog unless
// `quiet`; the answer (or {ok: false, error}) is returned either way.
async function act(path, body, quiet) {
  let answer;
  try {
    answer = await api(path, body);
  } catch (e) {
    console.log(path, e);
    answer = { ok: false, error: NO_PROGRAM };
  }
  refresh();
  if (!answer.ok && answer.error && !quiet) tell(answer.error);
  return answer;
}

// One state request at a time: a refresh asked for while one is out becomes a single follow-up
// that starts once it has returned, so a slow answer never piles up requests behind it (each
// would hold one of the program's threads). Every caller's promise settles after an answer
// that came from a request sent after its call.
let stateInFlight = null;
let stateAgain = null;
function refresh() {
  if (stateInFlight) {
    if (!stateAgain) stateAgain = stateInFlight.then(() => { stateAgain = null; return refresh(); });
    return stateAgain;
  }
  stateInFlight = pollState().finally(() => { stateInFlight = null; });
  return stateInFlight;
}

// Polls the state. Only the newest answer is applied, and never one from before the last
// change of device (its deviceSession is lower than the shown one).
async function pollState() {
  const n = ++sentCount;
  let s;
  try {
    const r = await fetch("/api/state", { method: "POST", headers: { "X-Token": TOKEN } });
    if (!r.ok) return;
    s = await r.json();
  } catch (e) {
    console.log("state:", e);
    return;
  }
  // The program hands each notice out once: it is kept even from an answer that is not drawn.
  if (s.notices) onNotices(s.notices);
  if (n < appliedCount) return;
  if (S && (s.deviceSession || 0) < (S.deviceSession || 0)) return;
  appliedCount = n;
  S = s;
  render();
}

// Sections register their drawing functions; each gets the state (an empty object before the
// first answer) and draws in registration order.
const RENDERERS = [];
function onRender(fn) { RENDERERS.push(fn); }
function render() {
  const s = S || {};
  for (const fn of RENDERERS) {
    try { fn(s); } catch (e) { console.error(e); }
  }
}

// Sections' one-time set-up (event handlers on their static markup), run by start().
const SETUP = [];
function onSetup(fn) { SETUP.push(fn); }

// Click actions by name: an element with data-act="name" runs ACTIONS[name](element, event).
const ACTIONS = {};
document.addEventListener("click", (e) => {
  const el = e.target.closest("[data-act]");
  if (!el || el.disabled || !ACTIONS[el.dataset.act]) return;
  e.preventDefault();
  ACTIONS[el.dataset.act](el, e);
});

// Last width shown for each progress bar (by key), so that a rebuilt bar glides on from there.
const BAR_WIDTH = {};

// Replaces a container's markup only when it differs from what was last put there, so that an
// unchanged redraw touches nothing (focus, images and animations stay). Bars marked
// data-bar="key" data-w="pct" then move from their last width to the new one.
function setHTML(el, html) {
  if (!el || el._html === html) return false;
  el.innerHTML = html;
  el._html = html;
  const bars = el.querySelectorAll("[data-bar]");
  if (bars.length) {
    for (const b of bars) {
      const key = b.dataset.bar, w = Number(b.dataset.w);
      if (key in BAR_WIDTH) b.style.width = BAR_WIDTH[key] + "%";
      BAR_WIDTH[key] = w;
    }
    void el.offsetWidth;   // commit the old widths so that the change below is animated
    for (const b of bars) b.style.width = b.dataset.w + "%";
  }
  return true;
}

// Forgets what setHTML last put into the container around `el`, so that the next redraw
// rebuilds it (after the page changed it directly, e.g. disabled a button).
function forget(el) {
  for (let n = el; n; n = n.parentElement) if ("_html" in n) { delete n._html; return; }
}

// Keyed rows: one element per key, each redrawn by setHTML, reordered and removed as needed,
// so that a list redraw rebuilds only the rows that changed.
function setRows(box, items, cls) {
  const old = new Map();
  for (const el of box.children) old.set(el.dataset.key, el);
  let prev = null;
  for (const it of items) {
    let el = old.get(it.key);
    if (el) old.delete(it.key);
    else {
      el = document.createElement("div");
      el.dataset.key = it.key;
      el.className = it.cls || cls;
    }
    setHTML(el, it.html);
    const want = prev ? prev.nextSibling : box.firstChild;
    if (el !== want) box.insertBefore(el, want);
    prev = el;
  }
  for (const el of old.values()) el.remove();
}

// Small setters that leave the DOM alone when nothing changes.
// They compare with what they last set, not with the DOM, which the English layer may have
// translated since.
function setText(el, text) {
  if (el && el._text !== text) { el._text = text; el.textContent = text; }
}
function setAttr(el, name, value) {
  if (!el) return;
  const v = value === null || value === undefined || value === false ? null : String(value);
  const key = "_a_" + name;
  if (key in el && el[key] === v) return;
  el[key] = v;
  if (v === null) el.removeAttribute(name);
  else el.setAttribute(name, v);
}
function show(el, on) { if (el && el.hidden === !!on) el.hidden = !on; }
function setDisabled(el, on) { if (el && el.disabled !== !!on) el.disabled = !!on; }
function setClass(el, name, on) { if (el && el.classList.contains(name) !== !!on) el.classList.toggle(name, !!on); }

// A status-strip cell: dot colour ("ok", "wait", "bad" or plain), text, and the text again
// as tooltip (the narrow layout shows only dots and names).
function setCell(id, dot, text) {
  const cell = $(id);
  if (!cell) return;
  const d = cell.querySelector(".dot");
  const want = "dot" + (dot ? " " + dot : "");
  if (d.className !== want) d.className = want;
  setText(cell.querySelector(".cell-val"), text);
  setAttr(cell, "title", text);
}

// Job stages as the task list and progress pills name them.
const STAGE = {
  queued: "В очереди", download: "Скачивание", finish: "Завершаем скачивание…", canceled: "Отменено", connect: "Подключение к iPhone",
  upload: "Передача на iPhone", install: "Установка", done: "Готово", ipatool: "Скачивание ipatool с GitHub",
  "apple-download": "Скачивание установщика с сайта Apple", "apple-verify": "Проверка подписи Apple",
  "apple-extract": "Распаковка драйвера", "apple-install": "Установка драйвера — подтвердите запрос Windows",
  "apple-service": "Запуск службы Apple",
};

// A progress bar; pct < 0 draws an indeterminate one.
function barHTML(key, pct) {
  return pct < 0 ? '<span class="bar indet"><i></i></span>'
    : `<span class="bar"><i data-bar="${esc(key)}" data-w="${pct}"></i></span>`;
}

// Copies text to the clipboard (with the old way as fallback for hosts that refuse).
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const t = document.createElement("textarea");
    t.value = text;
    document.body.append(t);
    t.select();
    document.execCommand("copy");
    t.remove();
  }
}
