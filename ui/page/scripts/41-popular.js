// Tab "Популярные": the catalog with its categories, search and ownership marks.

const CATEGORIES = [["bank", "Банки"], ["gov", "Госуслуги"], ["social", "Соцсети"], ["net", "Сеть"], ["ai", "Нейросети"], ["other", "Другое"]];
let category = "";
// The row order of the last sort (app id → place), kept while an ownership pass runs: its
// answers come every few seconds, and a sort on each would move rows, and their live buttons,
// under the pointer.
let popularOrder = null;

const CATEGORY_KEYS = new Set(CATEGORIES.map((c) => c[0]));
const categoryOf = (app) => (CATEGORY_KEYS.has(app.category) ? app.category : "other");

onRender((s) => {
  const cat = s.catalog || {};
  const list = cat.list || [];
  const signed = !!(s.account && s.account.loggedIn);
  const owned = signed ? cat.owned || {} : {};

  // One pass over the list: each app's answer, category and the owned count; then owned
  // first, unanswered next, not owned last, in list order within each (a poll redraws a
  // catalog of a thousand apps, so nothing here walks the list twice per app).
  const present = new Set();
  let ownedCount = 0;
  let items = list.map((a, i) => {
    const o = owned[a.id];
    if (o === true) ownedCount++;
    present.add(categoryOf(a));
    return { a, o, i, rank: o === true ? 0 : o === false ? 2 : 1 };
  });
  const passing = signed && cat.left > 0;
  if (!signed) popularOrder = null;
  else if (passing && popularOrder) {
    const place = (x) => popularOrder.get(x.a.id) ?? popularOrder.size + x.i;
    items.sort((x, y) => place(x) - place(y));
  } else {
    items.sort((x, y) => x.rank - y.rank || x.i - y.i);
    popularOrder = new Map(items.map((x, k) => [x.a.id, k]));
  }

  const shown = CATEGORIES.filter((c) => present.has(c[0]));
  if (shown.length < 2 || !present.has(category)) category = "";
  const chips = shown.length < 2 ? [] : [["", "Все"], ...shown];
  setHTML($("popular-chips"), chips.map(([key, name]) =>
    `<button type="button" class="chip" data-act="category" data-cat="${key}" aria-pressed="${key === category}">${name}</button>`).join(""));

  const q = norm($("popular-search").value.trim());
  if (category || q) {
    items = items.filter(({ a }) => (!category || categoryOf(a) === category) &&
      (!q || norm(a.name).includes(q) || norm(a.bundle).includes(q) || String(a.id).includes(q)));
  }

  let status;
  if (!signed) status = esc("Войдите в Apple ID, и программа проверит, какие приложения есть на аккаунте.");
  else if (cat.left > 0) status = `<span class="spin"></span><span>${esc("Проверяем Apple ID… " + (list.length - cat.left) + " из " + list.length)}</span>`;
  else status = esc("На этом Apple ID найдено: " + ownedCount + " из " + list.length + ".");
  setHTML($("popular-status"), status);

  const o = { may: canDownload(s), busy: busyApps(s) };
  drawApps("popular", items, ({ a, o: answer }) => appRow(s, a, { ...o, owned: signed ? answer : undefined, checking: passing && answer === undefined }),
    "Ничего не найдено. Приложения нет в списке? Скачайте его на вкладке «По ID или ссылке».", (x) => x.a);
});

ACTIONS.category = (b) => {
  category = b.dataset.cat;
  resetPage("popular");
  render();
};

onSetup(() => $("popular-search").addEventListener("input", () => { resetPage("popular"); render(); }));
