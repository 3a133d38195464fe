// The task list: downloads and installs that run or failed. A finished download shows up in
// the library instead; a failed job stays until "Очистить", and so does a finished one with a
// note (a download that was to be installed but found no iPhone says so there).

const JOB_KIND = { download: "Скачивание", install: "Установка" };

// Jobs other than setup that run, ended without success or have something to say, newest first.
function shownJobs(s) {
  return (s.jobs || []).filter((j) => j.kind !== "setup" && (!j.done || j.error || j.canceled || j.note)).reverse();
}

function jobStatus(j) {
  if (j.canceled) return "Отменено";
  if (j.error) return "Ошибка";
  let text = STAGE[j.stage] || j.stage || "";
  if (!j.done) {
    const pct = jobPct(j);
    if (pct >= 0) text += " · " + pct + "%";
    else if (j.bytes > 0) text += " · " + mb(j.bytes);
  }
  return text;
}

function jobIcon(s, j) {
  if (j.file) return appIcon(fileIconURL(j.file), j.title);
  const app = catalogList(s).find((a) => a.name === j.title);
  return appIcon(app ? "/icons/" + app.id + ".png" : "", j.title);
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
    `<div class="job-text"><div class="app-name">${esc(j.title)}</div><div class="app-sub">${sub}</div></div>` +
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
