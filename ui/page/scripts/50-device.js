// Section 03 "Установка на iPhone", and the iPhone cell of the status strip.

const DEV_PROBLEM = {
  no_usbmuxd: "Нет драйвера Apple — установите компоненты вверху.",
  no_device: "Подключите iPhone кабелем.",
  not_paired: "Разблокируйте iPhone и нажмите «Доверять».",
  not_trusted: "Разблокируйте iPhone и нажмите «Доверять».",
  locked: "Разблокируйте iPhone.",
  other: "Не удалось связаться с iPhone.",
};

// "connected without problem", "connected with a problem", or not connected.
function deviceState(s) {
  const d = s.device || {};
  return !d.connected ? "none" : d.problem ? "problem" : "ready";
}

const DEVICE_STEPS = [
  ["plug", "Подключите кабелем", "USB-C или Lightning, напрямую к компьютеру."],
  ["unlock", "Разблокируйте iPhone", "Экран должен быть включён во время установки."],
  ["shield", "Нажмите «Доверять»", "Подтвердите доверие этому компьютеру и введите код."],
];

onRender((s) => {
  if (!S) { setCell("st-phone", "wait", "проверка…"); return; }
  const d = s.device || {};
  const state = deviceState(s);
  const ready = state === "ready";

  // Status strip: the name is left out when it says no more than "iPhone".
  if (ready) {
    const parts = [];
    if (d.name && d.name.toLowerCase() !== "iphone") parts.push(d.name);
    if (d.ios) parts.push("iOS " + d.ios);
    setCell("st-phone", "ok", parts.join(" · ") || "подключён");
  } else setCell("st-phone", "wait", state === "problem" ? "нет доверия" : "не подключён");

  setText($("dev-name"), ready ? d.name || "iPhone" : state === "problem" ? "iPhone подключён" : "iPhone не найден");
  const [dot, tag] = ready ? ["ok", "Подключён · доверие есть"] : state === "problem" ? ["wait", "Нет доверия"] : ["wait", "Ожидание устройства"];
  setHTML($("dev-tag"), `<span class="dot ${dot}"></span>${esc(tag)}`);
  setHTML($("dev-phone"), `<span class="phone-shape${ready ? " ok" : ""}">${ready ? ic("check") : "<small>нет связи</small>"}</span>`);
  setText($("dev-line"), ready ? "Можно устанавливать: кнопки «Установить» в списке скачанных активны."
    : DEV_PROBLEM[d.problem] || DEV_PROBLEM.no_device);
  const grid = ready
    ? [["Модель", d.name || "iPhone"], ["iOS", d.ios || "—"], ["Приложений", s.installed ? String(Object.keys(s.installed).length) : "—"]]
      .map(([k, v]) => `<div class="fact"><p class="label">${esc(k)}</p><p class="fact-v">${esc(v)}</p></div>`)
    : DEVICE_STEPS.map(([icon, head, text]) =>
      `<div class="step"><span class="step-ic">${ic(icon)}</span><div><b>${esc(head)}</b><p>${esc(text)}</p></div></div>`);
  setClass($("dev-grid"), "facts", ready);
  setHTML($("dev-grid"), grid.join(""));
  setText($("dev-foot"), ready ? "Не отключайте кабель во время установки." : "Поиск идёт сам каждые 2 секунды.");
  show($("dev-check"), !ready);
});

onSetup(() => {
  const btn = $("dev-check");
  btn.addEventListener("click", () => {
    const label = btn.querySelector("span");
    btn.disabled = true;
    label.textContent = "Ищем устройство…";
    // The watcher looks every 2 s by itself; the button only shows that a look is under way.
    setTimeout(async () => {
      await refresh();
      label.textContent = "Проверить снова";
      btn.disabled = false;
    }, 2200);
  });
});
