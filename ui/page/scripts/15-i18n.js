// English at run time: the document is Russian; in English mode every Russian text node and
// every placeholder, title and aria-label is looked up and replaced, and the Russian is kept
// per node so that switching back restores it exactly.
const EN = new Map();        // exact Russian phrase → English
const EN_PATTERNS = [];      // [RegExp, English with $1… for the captures, or a function]
function addPhrases(table) { for (const [ru, en] of Object.entries(table)) EN.set(ru, en); }
function addPatterns(list) { for (const p of list) EN_PATTERNS.push(p); }

const CYRILLIC = /[А-Яа-яЁё]/;
const I18N_ATTRS = ["placeholder", "title", "aria-label"];

// The English form of a trimmed text: the phrase, else the first matching pattern (captures
// translated in turn), else each " · " part, else the text itself.
function T(text) {
  const hit = EN.get(text);
  if (hit !== undefined) return hit;
  for (const [re, en] of EN_PATTERNS) {
    const m = re.exec(text);
    if (m) return typeof en === "function" ? en(m, T) : en.replace(/\$(\d)/g, (_, i) => T(m[Number(i)] ?? ""));
  }
  if (text.includes(" · ")) return text.split(" · ").map((part) => T(part)).join(" · ");
  return text;
}

// Russian forms of the page's own texts: (text node → [russian, english]),
// (element → {attribute: [russian, english]}).
const RU_TEXT = new WeakMap();
const RU_ATTR = new WeakMap();

function translateText(node) {
  const value = node.data;
  const known = RU_TEXT.get(node);
  if (known && known[1] === value) return;                 // our own translation coming back
  if (known) RU_TEXT.delete(node);
  if (!CYRILLIC.test(value)) return;
  const parent = node.parentNode;
  if (parent && (parent.nodeName === "SCRIPT" || parent.nodeName === "STYLE")) return;
  // What the user or Apple named (labels, app names, the phone, files) stays as it is.
  if (parent && parent.closest && parent.closest("[translate=no]")) return;
  const trimmed = value.trim();
  // One Russian word may need two English ones ("Обновить": update the program, refresh a
  // list); the element then names its own English form.
  const en = (parent && parent.dataset && parent.dataset.en) || T(trimmed);
  if (en === trimmed) return;
  const lead = value.slice(0, value.indexOf(trimmed));
  const out = lead + en + value.slice(lead.length + trimmed.length);
  RU_TEXT.set(node, [value, out]);
  node.data = out;
}

function translateAttr(el, name) {
  const value = el.getAttribute(name);
  let rec = RU_ATTR.get(el);
  if (rec && rec[name]) {
    if (rec[name][1] === value) return;
    delete rec[name];
  }
  if (value === null || !CYRILLIC.test(value)) return;
  const en = T(value.trim());
  if (en === value.trim()) return;
  if (!rec) RU_ATTR.set(el, (rec = {}));
  rec[name] = [value, en];
  el.setAttribute(name, en);
}

function walk(root, onText, onElement) {
  if (root.nodeType === Node.TEXT_NODE) return onText(root);
  if (root.nodeType !== Node.ELEMENT_NODE || root.nodeName === "SCRIPT" || root.nodeName === "STYLE" || root.getAttribute("translate") === "no") return;
  onElement(root);
  const w = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode: (n) => (n.nodeName === "SCRIPT" || n.nodeName === "STYLE" || (n.nodeType === Node.ELEMENT_NODE && n.getAttribute("translate") === "no")
      ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
  });
  for (let n = w.nextNode(); n; n = w.nextNode()) n.nodeType === Node.TEXT_NODE ? onText(n) : onElement(n);
}

function translateTree(root) {
  walk(root, translateText, (el) => { for (const a of I18N_ATTRS) if (el.hasAttribute(a)) translateAttr(el, a); });
}

function restoreTree(root) {
  walk(root, (node) => {
    const known = RU_TEXT.get(node);
    if (!known) return;
    RU_TEXT.delete(node);
    if (node.data === known[1]) node.data = known[0];
  }, (el) => {
    const rec = RU_ATTR.get(el);
    if (!rec) return;
    RU_ATTR.delete(el);
    for (const [name, [ru, en]] of Object.entries(rec)) if (el.getAttribute(name) === en) el.setAttribute(name, ru);
  });
}

// Translates what the page adds or changes as it happens; the observer's callback runs
// before the browser paints, so Russian never flashes.
const translator = new MutationObserver((records) => {
  for (const r of records) {
    if (r.type === "childList") for (const n of r.addedNodes) translateTree(n);
    else if (r.type === "characterData") translateText(r.target);
    else if (r.type === "attributes" && r.target.isConnected) translateAttr(r.target, r.attributeName);
  }
});

function applyLanguage() {
  ROOT.lang = LANG;
  if (LANG === "en") {
    translateTree(document.body);
    translator.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: I18N_ATTRS });
  } else {
    translator.disconnect();
    restoreTree(document.body);
  }
}
