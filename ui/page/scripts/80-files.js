// Section 05 "Свои файлы": the user's own IPA files, and the drop zone that saves dropped
// files (archives are imported into the library).

function ownRow(s, f) {
  const title = f.title || f.name;
  const sub = [f.bundle, f.version].filter(Boolean).join(" · ");
  return `<div class="app-main">${appIcon(fileIconURL(f.path), title)}<div class="app-text">` +
    `<div class="app-name"><span translate="no">${esc(title)}</span>${damagedTag(f)}</div><div class="app-sub">${esc(sub)}</div></div></div>` +
    `<div class="app-id">${esc(mb(f.size))}</div><div class="app-acts">${fileActs(s, f)}</div>`;
}

onRender((s) => {
  const files = ownFiles(s);
  show($("own-panel"), files.length > 0);
  const { rows, pager } = pageOf("files", files);
  setRows($("files-rows"), rows.map((f) => ({ key: f.path, html: ownRow(s, f) })), "app-row own-row");
  setHTML($("files-pager"), pager);
  setText($("drop-dir"), s.dir || "");
});

const drop = { depth: 0, busy: false, queue: [] };

const carriesFiles = (e) => !!e.dataTransfer && [...e.dataTransfer.types].includes("Files");
function setDropStatus(text) { setText($("drop-status"), text); }

// One upload: the raw file to /api/drop, with its percentage while the size is known.
function uploadOne(file) {
  return new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open("POST", "/api/drop?name=" + encodeURIComponent(file.name));
    x.setRequestHeader("X-Token", TOKEN);
    x.upload.onprogress = (e) => {
      setDropStatus("Копируем " + file.name + "…" + (e.lengthComputable && e.total ? " " + Math.floor(e.loaded * 100 / e.total) + "%" : ""));
    };
    x.onload = () => {
      let a = null;
      try { a = JSON.parse(x.responseText); } catch {}
      resolve(x.status >= 200 && x.status < 300 && a ? a : { ok: false, error: a && a.error });
    };
    x.onerror = x.onabort = () => resolve(null);
    x.send(file);
  });
}

// What an imported archive brought: an archive with nothing new says that everything in it is
// there already rather than "Добавлено: 0".
function dropSentence(r) {
  if (!r.added && r.known > 0 && !r.damaged) return "Все приложения из архива уже есть: " + r.known + ".";
  return addedSentence((r.names || []).length, r.names);
}

// Dropped files go one after the other; files dropped meanwhile join the queue.
async function uploadFiles(files) {
  drop.queue.push(...files);
  if (drop.busy) return;
  drop.busy = true;
  try {
    while (drop.queue.length) {
      const file = drop.queue.shift();
      setDropStatus("Копируем " + file.name + "…");
      const a = await uploadOne(file);
      if (!a || !a.ok) {
        setDropStatus("");
        await tell((a && a.error) || "Не удалось скопировать файл.");
        continue;
      }
      if (a.duplicate) {
        setDropStatus("Этот файл уже есть в папке: " + a.name);
        continue;
      }
      setDropStatus("Добавлено: " + (a.name || file.name));
      refresh();
      if (a.result) await tell(dropSentence(a.result));
    }
  } finally {
    drop.busy = false;
  }
}

onSetup(() => {
  const zone = $("drop");
  addEventListener("dragenter", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    drop.depth++;
    setClass(zone, "over", true);
  });
  addEventListener("dragleave", (e) => {
    if (!carriesFiles(e)) return;
    drop.depth = Math.max(0, drop.depth - 1);
    if (!drop.depth) setClass(zone, "over", false);
  });
  // Accepting the drag anywhere keeps the browser from opening the file itself.
  addEventListener("dragover", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  });
  addEventListener("drop", (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    drop.depth = 0;
    setClass(zone, "over", false);
    const files = [...e.dataTransfer.files];
    if (files.length) uploadFiles(files);
  });

  $("drop-copy").addEventListener("click", async () => {
    const b = $("drop-copy");
    await copyText((S && S.dir) || "");
    b.innerHTML = ic("check");
    clearTimeout(b.timer);
    b.timer = setTimeout(() => { b.innerHTML = ic("copy"); }, 1200);
  });
  $("drop-open").addEventListener("click", () => act("open-folder"));
});
