// Tab "Мои покупки": the account's purchases, loaded page by page and kept per profile.

const purchases = { cache: {}, shownFor: null, loadingFor: null, count: 0, total: null, error: "", extraIds: null };

// A loaded list is kept for the window's session, so that a reload does not lose it: the page's
// own session storage, gone with the window.
const KEPT = "kelvane-purchases:";
function keepPurchases(profileId, list) {
  try { sessionStorage.setItem(KEPT + profileId, JSON.stringify(list)); } catch (e) { console.log("purchases kept:", e); }
}
const lookedUp = new Set();   // profiles whose kept list was looked for (once a page load)
function keptPurchases(profileId) {
  if (!profileId || lookedUp.has(profileId)) return;
  lookedUp.add(profileId);
  if (profileId in purchases.cache) return;
  try {
    const text = sessionStorage.getItem(KEPT + profileId);
    const list = text ? JSON.parse(text) : null;
    if (Array.isArray(list)) purchases.cache[profileId] = list;
  } catch (e) { console.log("purchases kept:", e); }
}

function forgetPurchases(profileId) {
  delete purchases.cache[profileId];
  try { sessionStorage.removeItem(KEPT + profileId); } catch {}
}

async function loadPurchases() {
  const pid = (S && S.profiles && S.profiles.active) || "";
  if (!pid || purchases.loadingFor) return;
  purchases.loadingFor = pid;
  purchases.count = 0;
  purchases.total = null;
  purchases.error = "";
  render();
  const all = [];
  let error = "";
  for (let page = 1; page <= 50; page++) {
    let a;
    try {
      a = await api("purchases", { profile: pid, page, limit: 100 });
    } catch (e) {
      console.log("purchases", e);
      error = NO_PROGRAM;
      break;
    }
    if (!a.ok) { error = a.error || NO_PROGRAM; break; }
    if (typeof a.total === "number") purchases.total = a.total;
    const apps = a.apps || [];
    if (!apps.length) break;
    all.push(...apps);
    purchases.count = all.length;
    render();
    if (purchases.total !== null && all.length >= purchases.total) break;
  }
  purchases.loadingFor = null;
  // A failure keeps the list loaded before; the error shows while that profile is shown.
  if (error) { if (purchases.shownFor === pid) purchases.error = error; }
  else {
    purchases.cache[pid] = all;
    keepPurchases(pid, all);
  }
  refresh();
  render();
}

onRender((s) => {
  const active = (s.profiles && s.profiles.active) || "";
  if (purchases.shownFor !== active) {
    purchases.shownFor = active;
    purchases.error = "";
    $("owned-search").value = "";
    resetPage("owned");
  }
  keptPurchases(active);
  const list = purchases.cache[active];
  const loading = !!active && purchases.loadingFor === active;

  let status;
  if (loading) {
    const text = "Загружаем покупки… " + purchases.count + (purchases.total !== null ? " из " + purchases.total : "");
    status = `<span class="spin"></span><span>${esc(text)}</span>`;
  } else if (purchases.error) status = `<span>${esc(purchases.error)}</span>`;
  else if (list) status = null;   // the count of what the list shows, below
  else status = esc("Покупки, которые показывает Apple. Удалённых из App Store приложений здесь может не быть: они проверяются в «Популярных».");
  if (status !== null) setHTML($("owned-status"), status);

  setText($("owned-load"), list ? "Обновить список" : "Загрузить список");
  setDisabled($("owned-load"), !!purchases.loadingFor || !canDownload(s));
  setDisabled($("owned-search"), !list);
  show($("owned-panel"), !!list);
  if (!list) return;

  // Apps the catalog found on the account that Apple no longer lists come first; those found
  // while a pass runs go last until it ends, so that no row moves under the pointer.
  const ids = new Set(list.map((a) => a.id));
  const owned = (s.catalog && s.catalog.owned) || {};
  let extra = catalogList(s).filter((a) => owned[a.id] === true && !ids.has(a.id));
  let late = [];
  if (s.catalog && s.catalog.left > 0 && purchases.extraIds) {
    late = extra.filter((a) => !purchases.extraIds.has(a.id));
    extra = extra.filter((a) => purchases.extraIds.has(a.id));
  } else purchases.extraIds = new Set(extra.map((a) => a.id));
  const q = $("owned-search").value.trim().toLowerCase();
  const items = [...extra, ...list, ...late].filter((a) => !q || String(a.name || "").toLowerCase().includes(q) ||
    String(a.bundleID || a.bundle || "").toLowerCase().includes(q) || String(a.id).includes(q));
  if (status === null) {
    setHTML($("owned-status"), esc("Найдено: " + items.length + ". Удалённые из App Store приложения смотрите в «Популярных»."));
  }
  const o = { may: canDownload(s), busy: busyApps(s) };
  drawApps("owned", items, (a) => appRow(s, a, o), q
    ? "Не найдено. Удалённые из App Store приложения Apple здесь не показывает: смотрите «Популярные» или скачайте по ID."
    : "Список пуст.");
});

onSetup(() => {
  $("owned-load").addEventListener("click", loadPurchases);
  $("owned-search").addEventListener("input", () => { resetPage("owned"); render(); });
});
