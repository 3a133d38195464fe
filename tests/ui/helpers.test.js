// The page's pure text helpers, loaded from the page source as the browser runs them.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const source = fs.readFileSync(path.join(__dirname, "../../ui/page/scripts/00-format.js"), "utf8");
const h = vm.runInNewContext(source + ";({ mb, appsWord, norm, cmpVersion, jobPct, pageNumbers, pageSlice, esc, iphoneModel, progressParts })");

test("mb writes sizes in MB below 10^9 bytes and GB above", () => {
  for (const [bytes, text] of [
    [0, ""], [undefined, ""], [1_500_000_000, "1.40 ГБ"], [150_000_000, "143 МБ"], [5_000_000, "4.8 МБ"],
    [100_000_000, "95.4 МБ"], [100_000_001, "95 МБ"], [1_000_000_000, "954 МБ"], [1_000_000_001, "0.93 ГБ"], [1, "0.0 МБ"],
  ]) assert.equal(h.mb(bytes), text, String(bytes));
});

test("appsWord picks the Russian plural", () => {
  for (const [n, text] of [
    [0, "0 приложений"], [1, "1 приложение"], [2, "2 приложения"], [4, "4 приложения"], [5, "5 приложений"],
    [11, "11 приложений"], [12, "12 приложений"], [14, "14 приложений"], [21, "21 приложение"], [3, "3 приложения"],
    [111, "111 приложений"], [101, "101 приложение"], [122, "122 приложения"],
  ]) assert.equal(h.appsWord(n), text);
});

test("cmpVersion compares dotted parts as integers", () => {
  for (const [a, b, sign] of [
    ["2.0", "2.1", -1], ["2.1", "2.0", 1], ["1.10", "1.9", 1], ["1.0", "1", 0], ["1.0.0", "1", 0], ["", "0", 0],
    ["1.2a", "1.0", 0], ["1.x.3", "1.0.2", 1], ["10", "9.9.9", 1], [undefined, "0.1", -1], ["3.4.5", "3.4.5", 0],
  ]) assert.equal(h.cmpVersion(a, b), sign, `${a} vs ${b}`);
});

test("jobPct shares one bar between upload (70%) and install (30%)", () => {
  for (const [job, pct] of [
    [{ stage: "upload", pct: 50 }, 35], [{ stage: "install", pct: 50 }, 85], [{ stage: "upload", pct: 100 }, 70],
    [{ stage: "install", pct: 0 }, 70], [{ stage: "install", pct: 100 }, 100], [{ stage: "download", pct: 42 }, 42],
    [{ stage: "upload", pct: -1 }, -1], [{ stage: "install", pct: -1 }, -1], [{ stage: "queued" }, -1], [null, -1],
    [{ stage: "download", pct: -1, bytes: 50, total: 200 }, 25], [{ stage: "download", pct: -1, bytes: 300, total: 200 }, 100],
    [{ stage: "finish", pct: -1, bytes: 200, total: 200 }, -1],
  ]) assert.equal(h.jobPct(job), pct, JSON.stringify(job));
});

test("a transfer's progress: of a total with the time left, bytes alone, or a share alone", () => {
  const MB = 1048576;
  for (const [job, text] of [
    [{ stage: "download", bytes: 12 * MB, total: 240 * MB, speed: 2 * MB }, "12 из 240 МБ · 5% · 2.0 МБ/с · ещё 2 мин"],
    [{ stage: "download", bytes: 1.5e9, total: 3e9, speed: 10 * MB }, "1.40 из 2.79 ГБ · 50% · 10.0 МБ/с · ещё 3 мин"],
    [{ stage: "download", bytes: 236 * MB, total: 240 * MB, speed: 2 * MB }, "236 из 240 МБ · 98% · 2.0 МБ/с · ещё 2 с"],
    [{ stage: "download", bytes: 50 * MB, total: 20 * MB }, "20.0 из 20.0 МБ · 100%"],
    [{ stage: "download", pct: -1, bytes: 5_000_000, speed: 300_000 }, "4.8 МБ · 293 КБ/с"],
    [{ stage: "download", pct: -1, bytes: 0 }, ""],
    [{ stage: "download", bytes: 0, total: 5000 * MB, speed: 20 * MB }, "0.00 из 4.88 ГБ · 0% · 20.0 МБ/с · ещё 5 мин"],
    [{ stage: "download", bytes: 0, total: 100 * MB, speed: 1024 }, "0 из 100 МБ · 0% · 1 КБ/с · ещё 28 ч 27 мин"],
    [{ stage: "apple-download", pct: 25, bytes: 50 * MB, speed: MB }, "25% · 1.0 МБ/с · ещё 3 мин"],
    [{ stage: "ipatool", pct: 40, bytes: 4 * MB, total: 10 * MB, speed: MB / 2 }, "4.0 из 10.0 МБ · 40% · 512 КБ/с · ещё 12 с"],
    [{ stage: "download", bytes: 0, total: 3.6e12, speed: 1 }, "0.00 из 3352.76 ГБ · 0% · 1 КБ/с"],
  ]) assert.equal(h.progressParts(job).join(" · "), text, JSON.stringify(job));
});

test("pager numbers keep the ends and the current page's neighbours", () => {
  const cases = [
    [5, 9, "1 … 4 5 6 … 9"], [1, 9, "1 2 … 9"], [9, 9, "1 … 8 9"], [2, 2, "1 2"], [3, 5, "1 2 3 4 5"],
    [4, 9, "1 … 3 4 5 … 9"], [3, 9, "1 2 3 4 … 9"], [1, 1, "1"],
  ];
  for (const [cur, last, text] of cases) assert.equal(h.pageNumbers(cur, last).join(" "), text, `${cur}/${last}`);
});

test("a page of a list: ten rows, clamped page number, row range", () => {
  const items = (n) => Array.from({ length: n }, (_, i) => i + 1);
  const p = h.pageSlice(items(11), 1);
  assert.deepEqual([p.page, p.last, p.rows.length, p.range], [1, 2, 10, "1–10 из 11"]);
  const q = h.pageSlice(items(11), 7);
  assert.deepEqual([q.page, q.rows, q.range], [2, [11], "11–11 из 11"]);
  assert.equal(h.pageSlice(items(10), 1).last, 1);
  assert.deepEqual([h.pageSlice([], 3).page, h.pageSlice([], 3).rows], [1, []]);
});

test("search text and escaping", () => {
  assert.equal(h.norm("Ёлка ЁЖ"), "елка еж");
  assert.equal(h.esc(`<img src=x onerror="a('b')">&`), "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;");
  assert.equal(h.esc(undefined), "");
});

test("iphoneModel names models by product type and keeps an unknown type as it is", () => {
  for (const [type, name] of [
    ["iPhone15,2", "iPhone 14 Pro"], ["iPhone14,6", "iPhone SE (3rd generation)"], ["iPhone17,5", "iPhone 16e"],
    ["iPhone18,4", "iPhone Air"], ["iPhone18,2", "iPhone 17 Pro Max"], ["iPhone99,1", "iPhone99,1"], [undefined, ""],
  ]) assert.equal(h.iphoneModel(type), name, String(type));
});
