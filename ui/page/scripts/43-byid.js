// Tab "По ID или ссылке": any app by its App Store id or link.

// error: the refusal; started: the name of the download this tab started last, told right
// under the field rather than only in the task list further down.
const byId = { error: "", started: "" };

// The app's name when any list the page has knows the id: the catalog, then the loaded
// purchases of any profile; "" otherwise.
function knownAppName(s, id) {
  const hit = catalogList(s).find((a) => a.id === id);
  if (hit && hit.name) return hit.name;
  for (const list of Object.values(purchases.cache)) {
    const p = list.find((a) => a.id === id);
    if (p && p.name) return p.name;
  }
  return "";
}

// The id in "564177498" or in a link ending in "id564177498" (at least five digits).
function parseAppId(text) {
  const t = String(text ?? "").trim();
  const m = /id(\d{5,})/i.exec(t) || /^(\d{5,})$/.exec(t);
  return m ? m[1] : null;
}

onRender((s) => {
  setDisabled($("byid-submit"), !canDownload(s));
  show($("byid-error"), !!byId.error);
  setText($("byid-error"), byId.error);
  show($("byid-status"), !!byId.started);
  setText($("byid-status"), byId.started ? "Скачивание началось: " + byId.started + ". Ход — в списке задач ниже." : "");
});

onSetup(() => {
  $("byid-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const digits = parseAppId($("byid-input").value);
    if (!digits) {
      byId.error = "Введите числовой ID (например, 564177498) или ссылку App Store вида …/id564177498.";
      return render();
    }
    byId.error = "";
    byId.started = "";
    render();
    // Without a known name the program names the task after the downloaded file's own name.
    const id = Number(digits);
    const name = knownAppName(S || {}, id) || "ID " + digits;
    const a = await act("download", { id, name }, true);
    if (a.ok) {
      $("byid-input").value = "";
      byId.started = name;
    } else byId.error = a.error || "";
    render();
  });
});
