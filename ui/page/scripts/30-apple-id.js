// Section 01 "Apple ID" and the Apple ID cell of the status strip.

// creds: the e-mail and password of the sign-in under way, kept only while it may still ask
// for a code, so that "Отправить код ещё раз" can start it again.
const acct = { adding: false, logins: null, loginError: "", codeError: "", cancelling: false, creds: null, lastPhase: "", resending: false };

// An e-mail as the program masks it everywhere: the first two characters of the name (one
// for a name of two or fewer), "***" and the domain.
function maskEmail(text) {
  const s = String(text ?? "").trim();
  if (!s || s.includes("***")) return s;
  const at = s.indexOf("@");
  const local = Array.from(at < 0 ? s : s.slice(0, at));
  if (at < 0) return local.slice(0, 2).join("") + "***";
  return local.slice(0, local.length <= 2 ? 1 : 2).join("") + "***@" + s.slice(at + 1);
}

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
    `<div class="pcard-who"><b translate="no">${esc(name)}</b><small translate="no">${esc(p.email || "")}</small>${expired}</div></div>` +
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

  // The long first sign-in is told only when it may come: no Apple ID has signed in here yet,
  // so ipatool has still to prepare Apple's files.
  const first = !list.length;
  show($("login-first"), first);
  show($("working-first"), first);
  show($("login-working"), phase === "working");
  setDisabled($("login-cancel"), acct.cancelling);

  // A sign-in that ended (signed in, failed or cancelled) forgets its password.
  if (phase !== acct.lastPhase) {
    if ((phase === "idle" || phase === "error") && !acct.resending) acct.creds = null;
    acct.lastPhase = phase;
  }
  const codeForm = $("code-form");
  const opening = phase === "need_code" && codeForm.hidden;
  show(codeForm, phase === "need_code");
  show($("code-for"), !!acct.creds);
  setText($("code-for"), acct.creds ? "Код для Apple ID " + maskEmail(acct.creds.email) + "." : "");
  show($("code-again-line"), !!acct.creds);
  setDisabled($("code-again"), acct.resending);
  if (opening) $("code-input").focus();
  const codeErr = acct.codeError || (phase === "need_code" ? (s.login.message || "") : "");
  show($("code-error"), !!codeErr);
  setText($("code-error"), codeErr);
  if (phase !== "need_code") acct.codeError = "";
});

ACTIONS["profile-switch"] = (b) => act("profile/switch", { id: b.dataset.id });

ACTIONS["profile-rename"] = async (b) => {
  const p = profileList(S || {}).find((x) => x.id === b.dataset.id);
  if (!p) return;
  // Opens with the name the card shows, so that a small change is a small edit.
  const label = await ask("Название профиля (пусто — как в Apple ID):", "Сохранить", "Отмена", pName(p));
  if (label === null || (!p.label && label.trim() === pName(p))) return;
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
    acct.creds = { email, password };
    const a = await act("login", { email, password }, true);
    acct.loginError = a.ok ? "" : a.error || "";
    if (!a.ok) acct.creds = null;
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
    acct.creds = null;
    act("login/cancel", {}, true);
  });
  // A new code: the waiting sign-in is ended and a new one starts with the same e-mail and
  // password, which makes Apple send another code.
  $("code-again").addEventListener("click", async () => {
    const creds = acct.creds;
    if (!creds || acct.resending) return;
    acct.resending = true;
    acct.codeError = "";
    $("code-input").value = "";
    render();
    try {
      await api("login/cancel").catch(() => {});
      const a = await act("login", creds, true);
      if (a.ok) acct.creds = creds;
      else { acct.creds = null; acct.loginError = a.error || ""; }
    } finally {
      acct.resending = false;
      render();
    }
  });
});
