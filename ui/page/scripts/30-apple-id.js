// Section 01 "Apple ID" and the Apple ID cell of the status strip.

const acct = { adding: false, logins: null, loginError: "", codeError: "", cancelling: false };

function pName(p) {
  return (p && (p.label || p.name || p.email)) || "Apple ID";
}

// Two letters for the avatar: the first letters of the first two words, or the first two of
// a single word.
function initials(name) {
  const words = String(name ?? "").replace(/[^\p{L}\p{N}\s]/gu, " ").trim().split(/\s+/).filter(Boolean);
  if (!words.length) return "?";
  const a = Array.from(words[0]);
  const second = words[1] ? Array.from(words[1])[0] : a[1] || "";
  return (a[0] + second).toUpperCase();
}

const profileList = (s) => (s.profiles && s.profiles.list) || [];
const activeProfile = (s) => profileList(s).find((p) => p.id === (s.profiles && s.profiles.active)) || null;
const canDownload = (s) => !!(s.ipatool && s.ipatool.ready && s.account && s.account.loggedIn);
const loginPhase = (s) => (s.login && s.login.phase) || "idle";

function profileCard(p, active, loggedIn) {
  const name = pName(p);
  const state = active
    ? `<span class="tag${loggedIn ? " ok" : ""}">${loggedIn ? "Текущий" : "Нужен вход"}</span>`
    : `<button type="button" class="btn sm" data-act="profile-switch" data-id="${esc(p.id)}">Сделать текущим</button>`;
  // ipatool found the sign-in gone; nothing runs for this Apple ID until it signs in again.
  const expired = p.signInExpired ? `<small class="pcard-note">Нужно войти в Apple ID заново.</small>` : "";
  return `<div class="pcard${active ? " active" : ""}">` +
    `<div class="pcard-top"><span class="avatar" aria-hidden="true">${esc(initials(name))}</span>` +
    `<div class="pcard-who"><b>${esc(name)}</b><small>${esc(p.email || "")}</small>${expired}</div></div>` +
    `<div class="pcard-foot">${state}<span class="grow"></span>` +
    `<button type="button" class="icon-btn" data-act="profile-rename" data-id="${esc(p.id)}" title="Переименовать" aria-label="Переименовать">${ic("pencil")}</button>` +
    `<button type="button" class="icon-btn danger" data-act="profile-delete" data-id="${esc(p.id)}" title="Удалить" aria-label="Удалить">${ic("trash")}</button>` +
    `</div></div>`;
}

onRender((s) => {
  const ready = !!(s.ipatool && s.ipatool.ready);
  const account = s.account || {};
  const known = !!account.known, loggedIn = !!account.loggedIn;
  const phase = loginPhase(s);
  const list = profileList(s);
  const active = activeProfile(s);
  if (s.logins !== undefined && s.logins !== acct.logins) {
    if (acct.logins !== null) { acct.adding = false; acct.loginError = ""; }
    acct.logins = s.logins;
  }

  // Status strip.
  if (!S) setCell("st-acct", "wait", "проверка…");
  else if (loggedIn) setCell("st-acct", "ok", (account.info && account.info.email) || "вход выполнен");
  else if (known) setCell("st-acct", "", "не выполнен вход");
  else setCell("st-acct", "wait", "проверка…");

  setText($("acct-desc"), ready || !S ? "Аккаунты, на которых приложения когда-то скачивались. Сохраняются здесь, переключение без нового входа."
    : "Сначала установите компоненты выше.");
  // A check of the saved sign-in that waits long for ipatool says so, and a new sign-in may
  // cut it short.
  const waiting = !known && account.wait ? account.wait : "";
  show($("acct-checking"), ready && !known && phase === "idle");
  setText($("acct-checking").lastElementChild, waiting || "Проверяем сохранённый вход…");

  const cards = list.length && phase !== "working" && phase !== "need_code";
  let html = "";
  if (cards) {
    html = list.map((p) => profileCard(p, active && p.id === active.id, loggedIn)).join("");
    if (!acct.adding && ready) html += `<button type="button" class="add-card" data-act="profile-add">${ic("plus")}<span>Добавить Apple ID</span></button>`;
  }
  setHTML($("acct-cards"), html);

  const formOn = ready && (known || !!waiting) && (acct.adding || !loggedIn) && (phase === "idle" || phase === "error");
  show($("login-form"), formOn);
  show($("login-close"), acct.adding);
  const lapsed = known && !loggedIn && !acct.adding && !!active;
  show($("login-lapsed"), lapsed);
  if (lapsed) setText($("login-lapsed"), "Сессия " + pName(active) + " истекла. Войдите снова или переключитесь на другой аккаунт.");
  const loginErr = acct.loginError || (phase === "error" ? (s.login.message || "") : "");
  show($("login-error"), !!loginErr);
  setText($("login-error"), loginErr);

  show($("login-working"), phase === "working");
  setDisabled($("login-cancel"), acct.cancelling);

  show($("code-form"), phase === "need_code");
  const codeErr = acct.codeError || (phase === "need_code" ? (s.login.message || "") : "");
  show($("code-error"), !!codeErr);
  setText($("code-error"), codeErr);
  if (phase !== "need_code") acct.codeError = "";
});

ACTIONS["profile-switch"] = (b) => act("profile/switch", { id: b.dataset.id });

ACTIONS["profile-rename"] = async (b) => {
  const p = profileList(S || {}).find((x) => x.id === b.dataset.id);
  if (!p) return;
  const label = await ask("Название профиля (пусто — как в Apple ID):", "Сохранить", "Отмена", p.label || "");
  if (label === null) return;
  act("profile/rename", { id: p.id, label });
};

ACTIONS["profile-delete"] = async (b) => {
  const p = profileList(S || {}).find((x) => x.id === b.dataset.id);
  if (!p) return;
  const yes = await ask("Удалить профиль " + pName(p) + "? Его сессия будет удалена с компьютера, скачанные файлы останутся.", "Удалить");
  if (!yes) return;
  const a = await act("profile/delete", { id: p.id });
  if (a.ok) forgetPurchases(p.id);
};

ACTIONS["profile-add"] = () => {
  acct.adding = true;
  acct.loginError = "";
  render();
  $("login-email").value = "";
  $("login-email").focus();
};

function hidePassword() {
  const pass = $("login-pass"), eye = $("login-eye");
  pass.value = "";
  pass.type = "password";
  eye.innerHTML = ic("eye");
  setAttr(eye, "title", "Показать пароль");
  setAttr(eye, "aria-label", "Показать пароль");
}

onSetup(() => {
  const pass = $("login-pass"), eye = $("login-eye");
  // The eye button keeps the focus and the caret in the password field.
  eye.addEventListener("mousedown", (e) => e.preventDefault());
  eye.addEventListener("click", () => {
    const showing = pass.type === "password";
    const start = pass.selectionStart, end = pass.selectionEnd;
    pass.type = showing ? "text" : "password";
    eye.innerHTML = ic(showing ? "eye-off" : "eye");
    const label = showing ? "Скрыть пароль" : "Показать пароль";
    setAttr(eye, "title", label);
    setAttr(eye, "aria-label", label);
    pass.focus();
    if (start !== null) pass.setSelectionRange(start, end);
  });

  $("login-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const email = $("login-email").value.trim(), password = pass.value;
    hidePassword();
    const a = await act("login", { email, password }, true);
    acct.loginError = a.ok ? "" : a.error || "";
    render();
  });

  $("login-close").addEventListener("click", () => {
    acct.adding = false;
    acct.loginError = "";
    hidePassword();
    render();
    act("login/cancel", {}, true);
  });

  $("login-cancel").addEventListener("click", async () => {
    acct.cancelling = true;
    render();
    try {
      await api("login/cancel").catch(() => {});
      await refresh();
    } finally {
      acct.cancelling = false;
      render();
    }
  });

  $("code-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const code = $("code-input").value.trim();
    $("code-input").value = "";
    const a = await act("login", { code }, true);
    acct.codeError = a.ok ? "" : a.error || "";
    render();
  });
  $("code-cancel").addEventListener("click", () => {
    $("code-input").value = "";
    acct.codeError = "";
    act("login/cancel", {}, true);
  });
});
