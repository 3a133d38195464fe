// Lists of ten rows per page with a pager under them.

// pageOf(key, items) → {rows, pager}: the remembered page of that list (clamped) and the
// pager's markup (empty for ten items or fewer).
function pageOf(key, items) {
  const p = pageSlice(items, pages[key]);
  pages[key] = p.page;
  if (items.length <= PAGE_SIZE) return { rows: p.rows, pager: "" };
  const nums = pageNumbers(p.page, p.last).map((n) => n === "…" ? '<span class="gap">…</span>'
    : `<button type="button" data-act="page" data-key="${key}" data-page="${n}"${n === p.page ? ' aria-current="page"' : ""}>${n}</button>`);
  const pager = `<div class="pager"><span class="range">${p.range}</span>` +
    `<button type="button" data-act="page" data-key="${key}" data-page="${p.page - 1}"${p.page === 1 ? " disabled" : ""}>← Назад</button>` +
    nums.join("") +
    `<button type="button" data-act="page" data-key="${key}" data-page="${p.page + 1}"${p.page === p.last ? " disabled" : ""}>Далее →</button></div>`;
  return { rows: p.rows, pager };
}

// A list's search text changed: back to its first page.
function resetPage(key) { pages[key] = 1; }

ACTIONS.page = (btn) => {
  pages[btn.dataset.key] = Number(btn.dataset.page);
  const panel = btn.closest(".panel");
  render();
  // Keep the list in view when a shorter page pulled its top up and out of sight.
  if (panel) {
    const top = panel.getBoundingClientRect().top;
    if (top < 70) window.scrollBy(0, top - 80);
  }
};
