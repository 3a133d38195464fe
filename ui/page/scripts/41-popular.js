// Tab "Популярные": the catalog with its categories, search and ownership marks.

const CATEGORIES = [["bank", "Банки"], ["gov", "Госуслуги"], ["social", "Соцсети"], ["net", "Сеть"], ["ai", "Нейросети"], ["other", "Другое"]];
let category = "";

const categoryOf = (app) => (CATEGORIES.some((c) => c[0] === app.category) ? app.category : "other");

onRender((s) => {
  const cat = s.catalog || {};
  const list = cat.list || [];
  const signed = !!(s.account && s.account.loggedIn);
  const owned = signed ? cat.owned || {} : {};
  const ownedOf = (a) => owned[a.id];

  // Owned first, then unanswered, then not owned; the sort is stable.
  let items = list;
  if (signed) {
    const rank = (a) => (ownedOf(a) === true ? 0 : ownedOf(a) === false ? 2 : 1);
    items = list.slice().sort((a, b) => rank(a) - rank(b));
  }

  const present = CATEGORIES.filter((c) => list.some((a) => categoryOf(a) === c[0]));
  if (present.length < 2 || !present.some((c) => c[0] === category)) category = "";
  const chips = present.length < 2 ? [] : [["", "Все"], ...present];
  setHTML($("popular-chips"), chips.map(([key, name]) =>
    `<button type="button" class="chip" data-act="category" data-cat="${key}" aria-pressed="${key === category}">${name}</button>`).join(""));

  const q = norm($("popular-search").value.trim());
  items = items.filter((a) => (!category || categoryOf(a) === category) &&
    (!q || norm(a.name).includes(q) || norm(a.bundle).includes(q) || String(a.id).includes(q)));

  let status;
  if (!signed) status = esc("Войдите в Apple ID, и программа проверит, какие приложения есть на аккаунте.");
  else if (cat.left > 0) status = `<span class="spin"></span><span>${esc("Проверяем Apple ID… " + (list.length - cat.left) + " из " + list.length)}</span>`;
  else status = esc("На этом Apple ID найдено: " + list.filter((a) => ownedOf(a) === true).length + " из " + list.length + ".");
  setHTML($("popular-status"), status);

  const o = { may: canDownload(s), busy: busyApps(s) };
  drawApps("popular", items, (a) => appRow(s, a, { ...o, owned: signed ? ownedOf(a) : undefined }),
    "Ничего не найдено. Приложения нет в списке? Скачайте его на вкладке «По ID или ссылке».");
});

ACTIONS.category = (b) => {
  category = b.dataset.cat;
  resetPage("popular");
  render();
};

onSetup(() => $("popular-search").addEventListener("input", () => { resetPage("popular"); render(); }));
