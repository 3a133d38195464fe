// Tab "Мои покупки": the account's purchases, loaded page by page and kept per profile.

const purchases = { cache: {}, shownFor: null, loadingFor: null, count: 0, total: null, error: "" };

function forgetPurchases(profileId) { delete purchases.cache[profileId]; }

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
  else purchases.cache[pid] = all;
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
  const list = purchases.cache[active];
  const loading = !!active && purchases.loadingFor === active;

  let status;
  if (loading) {
    const text = "Загружаем покупки… " + purchases.count + (purchases.total !== null ? " из " + purchases.total : "");
    status = `<span class="spin"></span><span>${esc(text)}</span>`;
  } else if (purchases.error) status = `<span>${esc(purchases.error)}</span>`;
  else if (list) status = esc("Найдено: " + list.length + ". Удалённые из App Store приложения смотрите в «Популярных».");
  else status = esc("Покупки, которые показывает Apple. Удалённых из App Store приложений здесь может не быть: они проверяются в «Популярных».");
  setHTML($("owned-status"), status);

  setText($("owned-load"), list ? "Обновить список" : "Загрузить список");
  setDisabled($("owned-load"), !!purchases.loadingFor || !canDownload(s));
  setDisabled($("owned-search"), !list);
  show($("owned-panel"), !!list);
  if (!list) return;

  // Apps the catalog found on the account that Apple no longer lists come first.
  const ids = new Set(list.map((a) => a.id));
  const owned = (s.catalog && s.catalog.owned) || {};
  const extra = catalogList(s).filter((a) => owned[a.id] === true && !ids.has(a.id));
  const q = $("owned-search").value.trim().toLowerCase();
  const items = [...extra, ...list].filter((a) => !q || String(a.name || "").toLowerCase().includes(q) ||
    String(a.bundleID || a.bundle || "").toLowerCase().includes(q) || String(a.id).includes(q));
  const o = { may: canDownload(s), busy: busyApps(s) };
  drawApps("owned", items, (a) => appRow(s, a, o), q
    ? "Не найдено. Удалённые из App Store приложения Apple здесь не показывает: смотрите «Популярные» или скачайте по ID."
    : "Список пуст.");
});

onSetup(() => {
  $("owned-load").addEventListener("click", loadPurchases);
  $("owned-search").addEventListener("input", () => { resetPage("owned"); render(); });
});
