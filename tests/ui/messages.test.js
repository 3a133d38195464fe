// Every Russian text the program can send to the page has an English form in the page's
// dictionary. The texts are read from the program's sources, so a message added there without
// its English form fails here rather than showing Russian in English mode.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const root = path.join(__dirname, "../..");
const ui = path.join(root, "ui/page");

// The page's translation layer and its whole dictionary, as the browser runs them.
const page = [path.join(ui, "scripts/15-i18n.js")]
  .concat(fs.readdirSync(path.join(ui, "i18n")).sort().map((f) => path.join(ui, "i18n", f)))
  .map((f) => fs.readFileSync(f, "utf8"))
  .join("\n");
const ctx = vm.createContext({ MutationObserver: class { observe() {} disconnect() {} } });
vm.runInContext(page + "\nthis.T = T;", ctx);
const T = (text) => ctx.T(text);

const CYRILLIC = /[А-Яа-яЁё]/;

// Russian string literals of the program's sources, with adjacent literals joined as the
// compiler joins them; comment lines are left out.
function russianLiterals() {
  const found = [];
  const visit = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) visit(p);
      else if (/\.(cpp|h)$/.test(e.name)) {
        const code = fs.readFileSync(p, "utf8").split("\n").filter((l) => !/^\s*\/\//.test(l)).join("\n");
        for (const m of code.matchAll(/"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*/g)) {
          const text = [...m[0].matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((x) => x[1]).join("");
          if (CYRILLIC.test(text)) found.push({ file: path.relative(root, p), text });
        }
      }
    }
  };
  visit(path.join(root, "src"));
  return found;
}

// Texts that are not messages: app names of the built-in catalog (names without an English
// form stay as they are), the name an unnamed app gets in an archive's file name, and a word
// of Windows' own output that the program looks for.
const notMessages = new Set(["src/catalog/remote.cpp"]);
const notMessageTexts = new Set(["приложение", "отменена"]);

// A piece of a message that the program completes with a detail at run time.
const isPiece = (t) => t !== t.trim() || /[:(]\s*$/.test(t) || /^\s*\)/.test(t);

test("every whole message in the program's sources has an English form", () => {
  const literals = russianLiterals();
  assert.ok(literals.length > 50, `only ${literals.length} Russian texts found: the source scan broke`);
  const missing = literals
    .filter(({ file, text }) => !notMessages.has(file) && !notMessageTexts.has(text) && !isPiece(text))
    .filter(({ text }) => CYRILLIC.test(T(text)))
    .map(({ file, text }) => `${file}: ${text}`);
  assert.deepEqual(missing, []);
});

test("messages completed with a detail are in English with the detail kept", () => {
  const cases = [
    ["Ошибка установки: APIInternalError: boom", "Installation error: APIInternalError: boom"],
    ["Не удалось сохранить: /d/settings.json: No space left on device", "Could not save: /d/settings.json: No space left on device"],
    ["Это не IPA или файл повреждён: не похоже на IPA: zip: Not a zip archive",
      "This is no IPA or the file is damaged: does not look like an IPA: zip: Not a zip archive"],
    ["Папка данных недоступна для записи: /d (Read-only file system). Изменения не сохранятся, пока запись туда невозможна.",
      "The data folder cannot be written: /d (Read-only file system). Changes will not be kept until it can be written again."],
    ["iPhone отклонил приложение (проверка подписи не прошла). bad sig", "The iPhone refused the app (its signature check failed). bad sig"],
    ["Apple временно заблокировала вход в аккаунт. Разблокируйте его на сайте iforgot.apple.com и не повторяйте попытки входа одну за другой.",
      "Apple has temporarily locked sign-in to the account. Unlock it on iforgot.apple.com and do not repeat sign-in attempts one after another."],
    ["Не удалось скачать ipatool с GitHub (HTTP 503). Проверьте интернет или VPN и нажмите «Попробовать снова».",
      "Could not download ipatool from GitHub (HTTP 503). Check the internet connection or VPN and press “Try again”."],
    ["не удалось запустить службу Apple: Access is denied.", "could not start Apple's service: Access is denied."],
    ["не удалось скачать установщик Apple: timeout", "could not download Apple's installer: timeout"],
    ["updates.cdn-apple.com ответил HTTP 404", "updates.cdn-apple.com answered HTTP 404"],
    ["загрузка ушла на неожиданный адрес evil.example", "the download went to an unexpected address evil.example"],
    ["загрузка прервалась: connection reset", "the download broke off: connection reset"],
    ["не удалось проверить подпись: no output", "could not check the signature: no output"],
    ["подпись установщика не принадлежит Apple (NotSigned)", "the installer's signature is not Apple's (NotSigned)"],
    ["установщик драйвера завершился с кодом 1603", "the driver installer ended with code 1603"],
    ["установщик Apple: exit 5", "Apple's installer: exit 5"],
    ["загрузка на iPhone: mkdir: read: connection reset by peer", "upload to iPhone: mkdir: read: connection reset by peer"],
    ["не похоже на IPA: zip: not a zip archive", "does not look like an IPA: zip: not a zip archive"],
    ["ключ сессии: keychain.key: permission denied", "session key: keychain.key: permission denied"],
    ["контрольная сумма не совпала (0123456789ab…)", "checksum mismatch (0123456789ab…)"],
    ["ipatool 2.6.0 не умеет скачивать приложения, удалённые из App Store. Kelvane сам поставит версию ipatool, которая это умеет, как только её укажет каталог программы, — попробуйте позже.",
      "ipatool 2.6.0 cannot download apps removed from the App Store. Kelvane installs an ipatool version that can as soon as the program's catalog names one — try again later."],
    ["Установлено на Готово", "Installed on Готово"],
    ["ipatool 2.3.1 слишком старый для списка покупок: обновите компоненты.", "ipatool 2.3.1 is too old to list purchases: update the components."],
    ["ipatool 2.6.0: известная неполадка этой версии", "ipatool 2.6.0: a known fault of this version"],
    ["в релизе v2.2.0 нет сборки для windows/arm64", "release v2.2.0 has no build for windows/arm64"],
    ["исполняемый файл ipatool в архиве больше 512 МиБ", "the ipatool executable in the archive is larger than 512 MiB"],
  ];
  for (const [ru, en] of cases) assert.equal(T(ru), en, ru);
});
