/*
 * Turns errors into the Russian text the user reads, and masks personal data for the page.
 * friendly checks an error's kinds in a fixed order and returns the first match, so an earlier
 * check wins when an error carries more than one. Refusals pass their own text through, and
 * anything unmatched falls back to the error's text. The masking helpers work on decoded code
 * points, so a multibyte letter is never cut in half. The message builders fill placeholders in
 * the header's templates by plain text replacement.
 */
#include "messages.h"

#include <array>
#include <initializer_list>

#include "settings.h"
#include "text.h"
#include "update_errors.h"

namespace kelvane {
namespace {

constexpr std::string_view kLinkBroken =
    "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт USB, "
    "отключите VPN и антивирус, затем повторите.";

// The recovery site comes from settings, so the text is put together on each call instead of being
// kept as one constant.
std::string lockedMessage() {
  return std::string("Apple временно заблокировала вход в аккаунт. Разблокируйте его на сайте ") +
         settings::kAccountRecoverySite + " и не повторяйте попытки входа одну за другой.";
}

// Empty when the error carries no ToolVersion; the ipatool messages then leave the version out.
std::string toolVersionOf(const Error& e) {
  const auto* v = e.find<ToolVersion>();
  return v ? v->version : std::string();
}

// The search resumes past the inserted text, so a replacement that contains `from` is not replaced
// again. For example, replacing "{k}" with "{k}{k}" in "{k}" gives "{k}{k}": the next search
// starts at 0+6, finds nothing and stops.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Three known install failures get fixed wording, and only the signature failure appends the
// phone's description. Any other failure reports the phone's code, followed by ": " and the
// description only when that is non-empty.
std::string installMessage(const Error& err, const InstallError& e) {
  if (err.is(errors::installNeedsNewerOS)) return "Версия iOS слишком старая для этой версии приложения.";
  if (err.is(errors::installUnpackFailed)) return "iPhone не смог распаковать файл. Скачайте его заново.";
  if (err.is(errors::installVerifyFailed)) return "iPhone отклонил приложение (проверка подписи не прошла). " + e.Desc;
  std::string m = "Ошибка установки: " + e.Code;
  if (!e.Desc.empty()) m += ": " + e.Desc;
  return m;
}

}  // namespace

// An empty optional means success and yields an empty string; the header's inline overloads for
// Error and Status route here.
std::string friendly(const std::optional<Error>& err) {
  if (!err) return "";
  const Error& e = *err;
  // A refusal was worded for the user where it was made; a cause it keeps says nothing more.
  if (e.code() == ErrorCode::refused) return e.text();
  if (e.is(errors::noUsbmuxd)) return "Не найден драйвер Apple для связи с iPhone. Нажмите «Установить» вверху.";
  if (e.is(errors::noDevice)) return "iPhone не подключён. Подключите его кабелем.";
  if (e.is(errors::notPaired) || e.is(errors::notTrusted))
    return "iPhone не доверяет этому компьютеру. Разблокируйте его и нажмите «Доверять». Если окна нет — "
           "один раз откройте iTunes с подключённым iPhone.";
  if (e.is(errors::locked)) return "Разблокируйте iPhone и повторите.";
  if (e.is(errors::deviceLink)) return std::string(kLinkBroken);
  if (e.is(errors::cancelled)) return "Отменено.";
  if (e.is(errors::profileNotFound)) return accountmsg::kProfileNotFound;
  if (e.is(errors::keyUnreadable))
    return "Не удалось прочитать ключ, которым защищены входы в Apple ID (keychain.key в папке данных). Закройте "
           "программы, которые могут держать этот файл, и повторите.";
  if (e.is(errors::badPassword)) return "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова.";
  if (e.is(errors::codeRejected)) return "Неверная почта, пароль или код.";
  // Install errors are matched by their attached InstallError before the ipatool classifications
  // below, so installMessage decides their text.
  if (const auto* ie = e.find<InstallError>()) return installMessage(e, *ie);
  // The iOS need is reported only when the error both carries IOSNeed and is classed iosTooOld;
  // either one alone falls through.
  if (const auto* need = e.find<IOSNeed>(); need && e.is(errors::iosTooOld))
    return jobmsg::needsNewerIOS(need->App, need->Min, need->Phone);
  if (e.is(errors::updateNotFound)) return "Обновление не найдено";
  if (e.is(errors::updateBusy)) return jobmsg::kWaitForJobs;
  if (e.is(errors::updateMismatch)) return "Файл обновления не прошёл проверку. Скачайте программу с сайта";
  if (e.is(errors::updateNoAccess)) return "Нет доступа к папке программы. Скачайте новую версию с сайта";
  if (e.is(errors::updateUnreachable))
    return "Не удалось скачать обновление. Проверьте интернет или скачайте программу с сайта";

  // What ipatool's runs came to, as its classifier named them.
  if (e.is(errors::sessionGone)) return "Нужно войти в Apple ID заново.";
  if (e.is(errors::notOwned))
    return "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: "
           "попробуйте другой Apple ID.";
  if (e.is(errors::appNotFound)) return "Приложение с таким ID не найдено.";
  if (e.is(errors::removedApp)) return ipatoolmsg::removedApp(toolVersionOf(e));
  if (e.is(errors::toolTooOld)) return ipatoolmsg::tooOldForPurchases(toolVersionOf(e));
  if (e.is(errors::accountLocked)) return lockedMessage();
  if (e.is(errors::rateLimited)) return "Слишком много попыток. Подождите 15–30 минут.";
  if (e.is(errors::emulationTimedOut))
    return "Компьютер не успел подготовить запрос к Apple за минуту — так бывает на слабом или занятом компьютере. "
           "Если это ноутбук, подключите зарядку и выключите режим экономии энергии, закройте тяжёлые программы и "
           "попробуйте снова.";
  if (e.is(errors::storefront))
    return "Apple не ответила, в каком регионе ваш App Store. Это временный сбой у Apple. Попробуйте скачать ещё "
           "раз через несколько минут.";
  if (e.is(errors::fileUnavailable)) return "Apple сейчас не отдаёт этот файл. Попробуйте позже.";
  if (e.is(errors::appleRefused))
    return "Apple отклонила запрос (403). Возможно, способ временно не работает — обновите ipatool.";
  // A run past its time limit (a download's hour, a sign-in's wait) most often met a network
  // that carried nothing.
  if (e.is(errors::network) || e.is(errors::appleUnanswered) || e.is(errors::timedOut))
    return "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.";
  if (e.is(errors::paidApp)) return "Платные приложения не поддерживаются.";
  if (e.is(errors::toolFailed) || e.is(errors::cookiesUnreadable))
    return "ipatool завершился с ошибкой и не сообщил причину. Повторите; если не поможет, переустановите "
           "компоненты.";
  return e.text();
}

// Trims first, and returns text that already holds "***" unchanged, so masking twice changes
// nothing. The local part keeps two code points, or one when it has two or fewer: "abcdef@mail"
// gives "ab***@mail" and "ab@mail" gives "a***@mail". With no "@", the whole text is the local
// part and keeps up to two code points plus "***", so "ab" gives "ab***".
std::string maskEmail(std::string_view text) {
  std::string s = trimSpace(text);
  if (s.empty() || contains(s, "***")) return s;
  auto at = s.find('@');
  std::u32string local = decodeUTF8(std::string_view(s).substr(0, at));
  if (at == std::string::npos) return encodeUTF8(std::u32string_view(local).substr(0, 2)) + "***";
  std::u32string kept = local.size() <= 2 ? local.substr(0, 1) : local.substr(0, 2);
  return encodeUTF8(kept) + "***@" + s.substr(at + 1);
}

std::string withoutURLs(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t start = std::string_view::npos;
    std::size_t scheme = 0;
    for (std::string_view prefix : {"https://", "http://"}) {
      std::size_t p = text.find(prefix, at);
      // npos is the largest size_t, so any found prefix beats it, and of two found prefixes the
      // earlier one wins.
      if (p < start) {
        start = p;
        scheme = prefix.size();
      }
    }
    if (start == std::string_view::npos) break;
    out.append(text.substr(at, start - at));
    std::size_t hostStart = start + scheme;
    std::size_t end = hostStart;
    while (end < text.size() && !isSpace(static_cast<unsigned char>(text[end])) && text[end] != ')' &&
           text[end] != '"' && text[end] != '\'' && text[end] != ',')
      ++end;
    // Punctuation that ends a sentence or a clause is the text's, not the address's.
    while (end > hostStart && std::string_view(":.;").find(text[end - 1]) != std::string_view::npos) --end;
    std::string_view url = text.substr(hostStart, end - hostStart);
    out.append(url.substr(0, url.find_first_of("/?#")));
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

// Keeps the first code point of each whitespace-separated word followed by a period, with words
// joined by one space. An empty or all-space text gives an empty string.
std::string maskName(std::string_view text) {
  std::string out;
  bool inWord = false;
  for (char32_t c : decodeUTF8(text)) {
    if (isSpace(c)) {
      inWord = false;
      continue;
    }
    if (inWord) continue;
    inWord = true;
    if (!out.empty()) out += ' ';
    appendUTF8(out, c);
    out += '.';
  }
  return out;
}

namespace setupmsg {

std::string ipatoolFetchFailed(const Error& e) {
  return "Не удалось скачать ipatool с GitHub (" + e.text() +
         "). Проверьте интернет или VPN и нажмите «Попробовать снова».";
}
std::string serviceStartFailed(const std::string& output) { return "не удалось запустить службу Apple: " + output; }
std::string downloadFailed(const Error& e) { return "не удалось скачать установщик Apple: " + e.text(); }
std::string downloadStatus(const std::string& domain, int status) {
  return domain + " ответил HTTP " + std::to_string(status);
}
std::string unexpectedHost(const std::string& host) { return "загрузка ушла на неожиданный адрес " + host; }
std::string downloadBroken(const Error& e) { return "загрузка прервалась: " + e.text(); }
std::string signatureCheckFailed(const std::string& output) { return "не удалось проверить подпись: " + output; }
std::string notApplesSignature(const std::string& output) {
  return "подпись установщика не принадлежит Apple (" + output + ")";
}
std::string msiexecFailed(const std::string& output) { return "msiexec: " + output; }
std::string driverExitCode(const std::string& code) { return "установщик драйвера завершился с кодом " + code; }
std::string installerFailed(const std::string& output) { return "установщик Apple: " + output; }

}  // namespace setupmsg

namespace ipatoolmsg {

// The version gets a leading space only when it is known, so an unknown version leaves no gap
// after "ipatool".
std::string removedApp(const std::string& version) {
  return "ipatool" + (version.empty() ? std::string() : " " + version) +
         " не умеет скачивать приложения, удалённые из App Store. Kelvane сам поставит версию ipatool, которая это "
         "умеет, как только её укажет каталог программы, — попробуйте позже.";
}

std::string tooOldForPurchases(const std::string& version) {
  return "ipatool" + (version.empty() ? std::string() : " " + version) +
         " слишком старый для списка покупок: обновите компоненты.";
}

}  // namespace ipatoolmsg

std::string datamsg::dataFolderReadOnly(const std::string& folder, const std::string& why) {
  return "Папка данных недоступна для записи: " + folder + " (" + why +
         "). Изменения не сохранятся, пока запись туда невозможна.";
}

std::string datamsg::notSaved(const Error& err) { return "Не удалось сохранить: " + err.text(); }

// A phone with an empty name is called "iPhone".
std::string jobmsg::installedOn(const std::string& phoneName) {
  return "Установлено на " + (phoneName.empty() ? std::string("iPhone") : phoneName);
}

std::string librarymsg::andMore(int count) { return " и ещё " + std::to_string(count); }

std::string jobmsg::needsNewerIOS(const std::string& app, const std::string& min, const std::string& phone) {
  std::string text = kNeedsNewerIOS;
  // The app's name goes in last, so that nothing in it is taken for a placeholder.
  replaceAll(text, "{min}", min);
  replaceAll(text, "{phone}", phone);
  replaceAll(text, "{app}", app);
  return text;
}

// The version goes in last, so braces in its name are never filled as placeholders.
std::string jobmsg::fitStep(const std::string& phone, const std::string& version, int k, int n) {
  std::string text = kFitStep;
  replaceAll(text, "{phone}", phone);
  replaceAll(text, "{k}", std::to_string(k));
  replaceAll(text, "{n}", std::to_string(n));
  replaceAll(text, "{version}", version);
  return text;
}

// The app's name again goes in last, for the same reason as in needsNewerIOS.
std::string jobmsg::noVersionFits(const std::string& app, const std::string& phone, const std::string& min) {
  std::string text = kNoVersionFits;
  replaceAll(text, "{phone}", phone);
  replaceAll(text, "{min}", min);
  replaceAll(text, "{app}", app);
  return text;
}

}  // namespace kelvane
