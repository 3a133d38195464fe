// Tab "Установленные": the apps on the connected iPhone.

const PHONE_INTRO = "Приложения с подключённого iPhone. Скачать можно те, что есть на вашем Apple ID: файл придёт от Apple.";
const phone = { list: null, req: null, notes: [PHONE_INTRO], sig: null, copied: "" };

// The installed-apps dictionary as a comparable key (null before the first reading).
function installedKey(inst) {
  return inst ? JSON.stringify(Object.entries(inst).sort()) : null;
}

const phoneSig = (s) => ({ session: s.deviceSession, profile: (s.profiles && s.profiles.active) || "", inst: installedKey(s.installed) });

function loadPhone() {
  const s = S || {};
  if (!phoneReady(s)) return;
  phone.sig = phoneSig(s);
  if (phone.req) phone.req.abort();
  const req = new AbortController();
  phone.req = req;
  phone.notes = ["Читаем список с iPhone…"];
  const profile = (s.profiles && s.profiles.active) || "";
  api("phone-apps", { deviceSession: s.deviceSession || 0, profile }, req.signal).then((a) => {
    if (phone.req !== req) return;
    phone.req = null;
    if (a.ok) {
      const apps = a.apps || [];
      phone.list = apps;
      phone.notes = ["Из App Store: " + apps.length + "."];
      const offloaded = apps.filter((x) => x.offloaded).length;
      if (offloaded) phone.notes.push("Выгружено: " + offloaded + ".");
      if (a.skipped > 0) phone.notes.push("Не из App Store, здесь не показаны: " + a.skipped + ".");
    } else {
      phone.list = null;
      phone.notes = [a.error || "Не удалось связаться с iPhone."];
    }
    render();
  }, (e) => {
    if (phone.req !== req) return;   // overtaken or aborted
    console.log("phone-apps", e);
    phone.req = null;
    phone.list = null;
    phone.notes = ["Не удалось связаться с iPhone."];
    render();
  });
  render();
}

function dropPhoneList() {
  if (phone.req) { phone.req.abort(); phone.req = null; }
  phone.list = null;
}

// The list belongs to one device session, one active profile and one reading of the
// installed apps; when any of them changes it is dropped (and read again while the tab is open).
function keepPhoneCurrent(s) {
  if (!phoneReady(s)) {
    dropPhoneList();
    phone.sig = null;
    phone.notes = ["Подключите iPhone кабелем, и список появится сам."];
    return;
  }
  const sig = phoneSig(s);
  const old = phone.sig;
  phone.sig = sig;
  if (old && old.session === sig.session && old.profile === sig.profile &&
      (old.inst === sig.inst || (old.inst === null && phone.req))) return;
  dropPhoneList();
  phone.notes = [PHONE_INTRO];
  if (currentTab === "phone") queueMicrotask(loadPhone);
}

onRender((s) => {
  keepPhoneCurrent(s);
  const notes = phone.notes.slice();
  const left = s.catalog && s.catalog.phoneLeft;
  if (phone.list && left > 0) notes.push("Проверяем на Apple ID: осталось " + left + ".");
  setHTML($("phone-status"), (phone.req ? '<span class="spin"></span>' : "") + notes.map((n) => `<span>${esc(n)}</span>`).join(" "));
  setDisabled($("phone-load"), !phoneReady(s));
  show($("phone-panel"), !!phone.list);
  if (!phone.list) return;

  const q = norm($("phone-search").value.trim());
  const offloadedToo = q.length > 2 && ("выгружено".startsWith(q) || "offloaded".startsWith(q));
  const items = phone.list.filter((a) => !q || norm(a.name).includes(q) || norm(a.bundle).includes(q) ||
    String(a.id).includes(q) || (offloadedToo && a.offloaded));
  const owned = (s.catalog && s.catalog.owned) || {};
  const o = { may: canDownload(s), busy: busyApps(s), phoneTab: true };
  drawApps("phone", items, (a) => {
    const copied = phone.copied === String(a.id);
    const extra = a.id ? `<button type="button" class="btn sm ghost" data-act="copy-id" data-id="${esc(a.id)}">${ic(copied ? "check" : "copy")}${copied ? "Скопировано" : "Скопировать ID"}</button>` : "";
    return appRow(s, a, { ...o, owned: a.id in owned ? owned[a.id] : a.mine, extra });
  }, "Не найдено.");
});

ACTIONS["copy-id"] = async (b) => {
  const id = b.dataset.id;
  await copyText(id);
  phone.copied = id;
  render();
  setTimeout(() => { if (phone.copied === id) { phone.copied = ""; render(); } }, 1200);
};

onSetup(() => {
  $("phone-load").addEventListener("click", loadPhone);
  $("phone-search").addEventListener("input", () => { resetPage("phone"); render(); });
});
