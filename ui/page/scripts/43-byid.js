// Tab "По ID или ссылке": any app by its App Store id or link.

const byId = { error: "" };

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
    render();
    const a = await act("download", { id: Number(digits), name: "ID " + digits }, true);
    if (a.ok) $("byid-input").value = "";
    else byId.error = a.error || "";
    render();
  });
});
