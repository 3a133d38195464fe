// Text helpers without any page access (the Node tests load this file on its own).

// A size in bytes as the page writes it: GB with two decimals above 10^9 bytes, MB otherwise.
function mb(bytes) {
  if (!bytes) return "";
  if (bytes > 1e9) return (bytes / 1073741824).toFixed(2) + " ГБ";
  return (bytes / 1048576).toFixed(bytes > 1e8 ? 0 : 1) + " МБ";
}

// Bytes done of a total in the total's unit: "11.4 из 240 МБ", "0.52 из 1.40 ГБ".
function mbOf(done, total) {
  const gb = total > 1e9;
  const unit = gb ? 1073741824 : 1048576;
  const digits = gb ? 2 : total > 1e8 ? 0 : 1;
  return (Math.min(done, total) / unit).toFixed(digits) + " из " + (total / unit).toFixed(digits) + (gb ? " ГБ" : " МБ");
}

// A speed: "2.4 МБ/с", below a megabyte a second "350 КБ/с".
function speedText(bytesPerSecond) {
  if (bytesPerSecond >= 1048576) return (bytesPerSecond / 1048576).toFixed(1) + " МБ/с";
  return Math.max(1, Math.round(bytesPerSecond / 1024)) + " КБ/с";
}

// The time left, rounded up as a person reads it: "ещё 8 с", "ещё 3 мин", "ещё 1 ч 5 мин".
function leftText(seconds) {
  const s = Math.max(1, Math.ceil(seconds));
  if (s < 60) return "ещё " + s + " с";
  const m = Math.ceil(s / 60);
  if (m < 60) return "ещё " + m + " мин";
  return "ещё " + Math.floor(m / 60) + " ч" + (m % 60 ? " " + (m % 60) + " мин" : "");
}

// What a transfer has done, after its stage name: the bytes of a total and the percentage, or
// the bytes alone (or the percentage alone when that is all the job says), then the speed and,
// when the rest is known, the time left.
function progressParts(job) {
  const parts = [];
  const bytes = job.bytes || 0, total = job.total || 0, speed = job.speed || 0;
  let rest = -1;
  if (total > 0) {
    parts.push(mbOf(bytes, total), jobPct(job) + "%");
    rest = total - bytes;
  } else if (job.pct >= 0) {
    parts.push(job.pct + "%");
    if (job.pct > 0 && bytes > 0) rest = bytes * (100 - job.pct) / job.pct;
  } else if (bytes > 0) parts.push(mb(bytes));
  if (speed > 0) {
    parts.push(speedText(speed));
    // A trickle's estimate (days and more) says nothing a person can use.
    if (rest > 0 && rest / speed < 100 * 3600) parts.push(leftText(rest / speed));
  }
  return parts;
}

// "21 приложение", "3 приложения", "12 приложений".
function appsWord(n) {
  const m100 = n % 100, m10 = n % 10;
  let word = "приложений";
  if (m100 < 11 || m100 > 14) {
    if (m10 === 1) word = "приложение";
    else if (m10 >= 2 && m10 <= 4) word = "приложения";
  }
  return n + " " + word;
}

// Search text: lower case, with ё and е treated alike.
function norm(text) {
  return String(text ?? "").toLowerCase().replace(/ё/g, "е");
}

// Dotted versions compared part by part as integers (a missing or non-numeric part is 0).
function cmpVersion(a, b) {
  const x = String(a ?? "").split("."), y = String(b ?? "").split(".");
  const part = (p) => (/^\d+$/.test(p ?? "") ? Number(p) : 0);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = part(x[i]) - part(y[i]);
    if (d) return d < 0 ? -1 : 1;
  }
  return 0;
}

// The percentage a job shows: a download with a known total by its bytes; upload and install
// share one bar, upload taking 70% of it.
function jobPct(job) {
  if (job && job.stage === "download" && job.total > 0) return Math.min(100, Math.floor((job.bytes || 0) * 100 / job.total));
  const p = job && typeof job.pct === "number" ? job.pct : -1;
  if (p < 0) return -1;
  if (job.stage === "upload") return Math.round(p * 70 / 100);
  if (job.stage === "install") return 70 + Math.round(p * 30 / 100);
  return p;
}

// The page numbers a pager shows: the first and last, the current one and its neighbours,
// and "…" for each run of others.
function pageNumbers(current, last) {
  const out = [];
  for (let i = 1; i <= last; i++) {
    if (i === 1 || i === last || Math.abs(i - current) <= 1) out.push(i);
    else if (out[out.length - 1] !== "…") out.push("…");
  }
  return out;
}

const PAGE_SIZE = 10;

// One page of a list: the page number clamped to the last page, the rows on it and the row
// range shown ("11–20 из 34").
function pageSlice(items, page) {
  const last = Math.max(1, Math.ceil(items.length / PAGE_SIZE));
  const p = Math.min(Math.max(1, page || 1), last);
  const from = (p - 1) * PAGE_SIZE;
  const rows = items.slice(from, from + PAGE_SIZE);
  return { page: p, last, rows, range: (from + 1) + "–" + (from + rows.length) + " из " + items.length };
}

// Every value from the state goes through this before it becomes markup.
function esc(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// iPhone models by the product type the phone reports ("iPhone15,2"); Apple's own names do
// not change with the language.
const IPHONE_MODELS = {
  "iPhone8,1": "iPhone 6s", "iPhone8,2": "iPhone 6s Plus", "iPhone8,4": "iPhone SE",
  "iPhone9,1": "iPhone 7", "iPhone9,3": "iPhone 7", "iPhone9,2": "iPhone 7 Plus", "iPhone9,4": "iPhone 7 Plus",
  "iPhone10,1": "iPhone 8", "iPhone10,4": "iPhone 8", "iPhone10,2": "iPhone 8 Plus", "iPhone10,5": "iPhone 8 Plus",
  "iPhone10,3": "iPhone X", "iPhone10,6": "iPhone X",
  "iPhone11,2": "iPhone XS", "iPhone11,4": "iPhone XS Max", "iPhone11,6": "iPhone XS Max", "iPhone11,8": "iPhone XR",
  "iPhone12,1": "iPhone 11", "iPhone12,3": "iPhone 11 Pro", "iPhone12,5": "iPhone 11 Pro Max", "iPhone12,8": "iPhone SE (2nd generation)",
  "iPhone13,1": "iPhone 12 mini", "iPhone13,2": "iPhone 12", "iPhone13,3": "iPhone 12 Pro", "iPhone13,4": "iPhone 12 Pro Max",
  "iPhone14,4": "iPhone 13 mini", "iPhone14,5": "iPhone 13", "iPhone14,2": "iPhone 13 Pro", "iPhone14,3": "iPhone 13 Pro Max",
  "iPhone14,6": "iPhone SE (3rd generation)",
  "iPhone14,7": "iPhone 14", "iPhone14,8": "iPhone 14 Plus", "iPhone15,2": "iPhone 14 Pro", "iPhone15,3": "iPhone 14 Pro Max",
  "iPhone15,4": "iPhone 15", "iPhone15,5": "iPhone 15 Plus", "iPhone16,1": "iPhone 15 Pro", "iPhone16,2": "iPhone 15 Pro Max",
  "iPhone17,3": "iPhone 16", "iPhone17,4": "iPhone 16 Plus", "iPhone17,1": "iPhone 16 Pro", "iPhone17,2": "iPhone 16 Pro Max",
  "iPhone17,5": "iPhone 16e",
  "iPhone18,3": "iPhone 17", "iPhone18,4": "iPhone Air", "iPhone18,1": "iPhone 17 Pro", "iPhone18,2": "iPhone 17 Pro Max",
};

// The model's name, or the raw product type for a phone newer than this table.
function iphoneModel(type) {
  return IPHONE_MODELS[type] || String(type ?? "");
}
