// Crafted state documents in the shapes the program sends (/api/state), for the page tests.
"use strict";

const catalogApps = [
  { id: 1001, name: "Alpha Bank", bundle: "com.example.alpha", category: "bank" },
  { id: 1002, name: "Beta Social", bundle: "com.example.beta", category: "social" },
  { id: 1003, name: "Gamma", bundle: "com.example.gamma", category: "other" },
  { id: 564177498, name: "ВКонтакте", bundle: "com.vk.vkclient", category: "social" },
];

function filledState(over = {}) {
  return {
    version: "1.6.25",
    ipatool: { ready: true, path: "/opt/ipatool" },
    setup: { ipatool: true, apple: "builtin", ok: true, platform: "linux" },
    account: { known: true, loggedIn: true, info: { name: "A. L.", email: "an***@example.com" } },
    profiles: { active: "p1", list: [
      { id: "p1", name: "A. L.", email: "an***@example.com" },
      { id: "p2", label: "Work", name: "B. R.", email: "bo***@example.com" },
    ] },
    login: { phase: "idle" },
    logins: 1,
    dir: "/home/user/Downloads/Kelvane",
    jobs: [],
    catalog: { list: catalogApps, owned: { 1001: true, 1003: false }, left: 0, phoneLeft: 0 },
    device: { connected: true, udid: "u1", name: "Test iPhone", ios: "17.5.1", model: "iPhone15,2" },
    deviceSession: 3,
    installed: { "com.example.alpha": "2.0" },
    files: null,
    downloaded: [],
    disk: { free: 50e9, total: 100e9 },
    ...over,
  };
}

const purchaseApps = (n, from = 1) => Array.from({ length: n }, (_, i) => ({
  id: 2000 + from + i, bundleID: "com.example.p" + (from + i), name: "Purchase " + (from + i), version: "1.0", purchaseDate: "2020-01-01",
}));

module.exports = { catalogApps, filledState, purchaseApps };
