// Section 03 "Установка на iPhone", and the iPhone cell of the status strip.

const DEV_PROBLEM = {
  no_usbmuxd: "Нет драйвера Apple — установите компоненты вверху.",
  no_device: "Подключите iPhone кабелем.",
  not_paired: "Разблокируйте iPhone и нажмите «Доверять».",
  not_trusted: "Разблокируйте iPhone и нажмите «Доверять».",
  locked: "Разблокируйте iPhone.",
  other: "Не удалось связаться с iPhone.",
};

// "ready", "locked" (trusted, but the screen is locked: the session needs it unlocked),
// "problem" (attached, no trust or no answer) or "none".
function deviceState(s) {
  const d = s.device || {};
  if (!d.connected) return "none";
  if (!d.problem) return "ready";
  return d.problem === "locked" ? "locked" : "problem";
}

// Per state: status-strip text, tag, the drawing's icon and word, and which of the three
// steps (cable, unlock, trust) are done. The program only opens sessions with the pairing the
// computer already has, so a locked phone is one that trusts it.
const DEVICE_LOOK = {
  ready: { cell: "", tag: "Подключён · доверие есть", icon: "check", word: "", done: [true, true, true] },
  locked: { cell: "заблокирован", tag: "Заблокирован", icon: "unlock", word: "заблокирован", done: [true, false, true] },
  problem: { cell: "нет доверия", tag: "Нет доверия", icon: "shield", word: "нет доверия", done: [true, false, false] },
  none: { cell: "не подключён", tag: "Ожидание устройства", icon: "", word: "нет связи", done: [false, false, false] },
};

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
  const look = DEVICE_LOOK[state];

  // Status strip: the name is left out when it says no more than "iPhone".
  if (ready) {
    const parts = [];
    if (d.name && d.name.toLowerCase() !== "iphone") parts.push(d.name);
    if (d.ios) parts.push("iOS " + d.ios);
    setCell("st-phone", "ok", parts.join(" · ") || "подключён");
  } else setCell("st-phone", "wait", look.cell);

  setHTML($("dev-name"), ready ? `<span translate="no">${esc(d.name || "iPhone")}</span>` : esc(state === "none" ? "iPhone не найден" : "iPhone подключён"));
  setHTML($("dev-tag"), `<span class="dot ${ready ? "ok" : "wait"}"></span>${esc(look.tag)}`);
  setHTML($("dev-phone"), `<span class="phone-shape ${state}">${look.icon ? ic(look.icon) : ""}${look.word ? `<small>${esc(look.word)}</small>` : ""}</span>`);
  setText($("dev-line"), ready ? "Можно устанавливать: кнопки «Установить» в списке скачанных активны."
    : DEV_PROBLEM[d.problem] || DEV_PROBLEM.no_device);
  const fact = (k, v, raw) => `<div class="fact"><p class="label">${esc(k)}</p><p class="fact-v"${raw ? ' translate="no"' : ""}>${esc(v)}</p></div>`;
  const grid = ready
    ? [fact("Имя", d.name || "iPhone", true), fact("Модель", d.model ? iphoneModel(d.model) : "—", true), fact("iOS", d.ios || "—"),
      fact("Приложений", s.installed ? String(Object.keys(s.installed).length) : "—")]
    : DEVICE_STEPS.map(([icon, head, text], i) => {
      const done = look.done[i];
      return `<div class="step${done ? " done" : ""}"><span class="step-ic">${ic(done ? "check" : icon)}</span>` +
        `<div><b>${esc(head)}</b>${done ? '<span class="sr-only"> (сделано)</span>' : ""}<p>${esc(text)}</p></div></div>`;
    });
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
