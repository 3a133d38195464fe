// The task list: downloads and installs that run or failed. A finished download shows up in
// the library instead; a failed job stays until "Очистить", and so does a finished one with a
// note (a download that was to be installed but found no iPhone says so there).

const JOB_KIND = { download: "Скачивание", install: "Установка" };

// Jobs other than setup that run, ended without success or have something to say, newest first.
function shownJobs(s) {
  return (s.jobs || []).filter((j) => j.kind !== "setup" && (!j.done || j.error || j.canceled || j.note)).reverse();
}

// The stage and how far it is. A download says what it waits for before its first byte, so
// that no step of a long job goes without a word.
function jobStatus(j) {
  if (j.canceled) return "Отменено";
  if (j.error) return "Ошибка";
  const parts = [STAGE[j.stage] || j.stage || ""];
  if (!j.done) {
    if (j.stage === "download") {
      const done = progressParts(j);
      parts.push(...(done.length ? done : ["запрос к App Store…"]));
    } else if (j.stage !== "finish") {
      const pct = jobPct(j);
      if (pct >= 0) parts.push(pct + "%");
    }
  }
  return parts.join(" · ");
}

// The name a task shows. An install that waits its turn is titled by its file's name until it
// reads the file; the library already knows the app's name for that file.
function jobTitle(s, j) {
  if (j.kind !== "install" || j.file) return j.title;
  const f = (s.files || []).find((x) => x.name === j.title);
  return (f && f.title) || j.title;
}

function jobIcon(s, j) {
  if (j.file) return appIcon(fileIconURL(j.file), j.title);
  const app = catalogList(s).find((a) => a.name === j.title);
  return appIcon((app && app.icon) || "", j.title);
}

function jobHTML(s, j) {
  const running = !j.done;
  const sub = [JOB_KIND[j.kind] || j.kind, j.account].filter(Boolean).map(esc).join(" · ");
  const cancel = running && j.kind === "download"
    ? `<button type="button" class="btn sm" data-act="job-cancel" data-id="${esc(j.id)}">${ic("x")}Отменить</button>` : "";
  // A failed job can be started again; one that failed for the phone's iOS offers the app's
  // earlier versions instead, chosen by the user or found by the program.
  const app = ` data-id="${esc(j.appId || "")}" data-name="${esc(j.title)}"`;
  const older = j.done && j.minIos && j.appId
    ? `<button type="button" class="btn sm" data-act="app-versions"${app}>Выбрать версию</button>` +
      `<button type="button" class="btn sm primary" data-act="app-fit"${app}${phoneReady(s) ? "" : ' disabled title="Подключите iPhone"'}>Подобрать версию</button>`
    : "";
  const retry = j.done && (j.error || j.canceled) && !j.minIos && (j.kind === "download" || j.kind === "install")
    ? `<button type="button" class="btn sm" data-act="job-retry" data-id="${esc(j.id)}">${ic("refresh")}Повторить</button>` : "";
  return `<div class="job-top">${running ? '<span class="spin"></span>' : ""}${jobIcon(s, j)}` +
    `<div class="job-text"><div class="app-name"${catalogList(s).some((a) => a.name === j.title) ? "" : ' translate="no"'}>${esc(jobTitle(s, j))}</div><div class="app-sub">${sub}</div></div>` +
    `<span class="job-status${j.error && !j.canceled ? " bad" : ""}">${esc(jobStatus(j))}</span>${cancel}${retry}</div>` +
    (running ? barHTML("task-" + j.id, jobPct(j)) : "") +
    (running && j.step ? `<p class="note">${esc(j.step)}</p>` : "") +
    (j.error ? `<p class="err">${esc(j.error)}</p>` : "") +
    (j.note ? `<p class="note">${esc(j.note)}</p>` : "") +
    (older ? `<div class="job-acts">${older}</div>` : "");
}

onRender((s) => {
  const jobs = shownJobs(s);
  const running = jobs.filter((j) => !j.done).length;
  show($("tasks-count"), running > 0);
  setText($("tasks-count"), running + " в работе");
  show($("tasks-clear"), jobs.some((j) => j.done));
  show($("task-rows"), jobs.length > 0);
  show($("tasks-empty"), !jobs.length);
  setRows($("task-rows"), jobs.map((j) => ({ key: String(j.id), html: jobHTML(s, j) })), "job");
});

ACTIONS["job-retry"] = (b) => act("jobs/retry", { id: Number(b.dataset.id) });

onSetup(() => {
  $("tasks-clear").addEventListener("click", () => act("jobs/clear"));
});
