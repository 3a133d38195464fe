// The one modal dialog that replaces the browser's prompts.
const dialog = { resolve: null, input: false, cancel: false, timer: 0, back: null };

// ask(text, ok = "OK", cancel = "Отмена", value): true / false, or with an input value the
// entered text / null. A null or empty cancel label hides that button.
function ask(text, ok, cancel, value) {
  if (dialog.resolve) finishDialog(false);
  ok = ok || "OK";
  if (cancel === undefined) cancel = "Отмена";
  const back = $("dlg"), input = $("dlg-input"), okBtn = $("dlg-ok"), cancelBtn = $("dlg-cancel");
  const danger = ok === "Удалить" || ok === "Очистить";
  const icon = danger ? "trash" : ok === "Установить" ? "phone" : ok === "Сохранить" ? "pencil" : "info";
  $("dlg-icon").className = "dlg-icon" + (danger ? " danger" : "");
  $("dlg-icon").innerHTML = ic(icon);
  $("dlg-text").textContent = text;
  okBtn.textContent = ok;
  okBtn.className = "btn " + (danger ? "danger" : "primary");
  cancelBtn.textContent = cancel || "";
  cancelBtn.hidden = !cancel;
  dialog.input = value !== undefined && value !== null;
  dialog.cancel = !!cancel;
  input.hidden = !dialog.input;
  input.value = dialog.input ? String(value) : "";
  dialog.back = document.activeElement;
  clearTimeout(dialog.timer);
  for (const el of [$("topbar"), $("wrap"), $("update-strip")]) el.inert = true;
  back.hidden = false;
  void back.offsetWidth;
  back.classList.add("open");
  (dialog.input ? input : okBtn).focus();
  if (dialog.input) input.select();
  return new Promise((resolve) => { dialog.resolve = resolve; });
}

function tell(text) { return ask(text, "Закрыть", null); }

function finishDialog(yes) {
  const resolve = dialog.resolve;
  if (!resolve) return;
  dialog.resolve = null;
  const answer = dialog.input ? (yes ? $("dlg-input").value : null) : !!yes;
  const back = $("dlg");
  back.classList.remove("open");
  for (const el of [$("topbar"), $("wrap"), $("update-strip")]) el.inert = false;
  dialog.timer = setTimeout(() => { back.hidden = true; }, 200);
  if (dialog.back && dialog.back.isConnected) dialog.back.focus();
  resolve(answer);
}

function setupDialog() {
  $("dlg-ok").addEventListener("click", () => finishDialog(true));
  $("dlg-cancel").addEventListener("click", () => finishDialog(false));
  $("dlg-input").addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); finishDialog(true); } });
  $("dlg").addEventListener("click", (e) => { if (e.target === $("dlg") && dialog.cancel) finishDialog(false); });
  document.addEventListener("keydown", (e) => { if (e.key === "Escape" && dialog.resolve) { e.preventDefault(); finishDialog(false); } });
}
