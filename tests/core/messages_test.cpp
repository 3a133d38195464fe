/*
 * Checks the user-facing side of errors: friendly turns an Error chain into a message chosen by
 * kind, code() reports the outermost kind as an ErrorCode, and withoutURLs, maskEmail and maskName
 * shorten addresses, emails and names. Kinds decide the message wherever they sit under prefixes,
 * so raw tool or system text reaches the user only for errors with no kind. A refusal shows its
 * own words, install errors add their code and detail as each kind allows, and version-naming
 * messages read the ToolVersion payload from further down the chain.
 */
#include <gtest/gtest.h>

#include "core/messages.h"

namespace kelvane {
namespace {

// The expected message for a lost device link, and below it the one that network, appleUnanswered
// and timedOut share.
const std::string kIphoneLost =
    "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт USB, "
    "отключите VPN и антивирус, затем повторите.";
const std::string kNetwork =
    "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.";

TEST(Friendly, SentinelsWinOverTextEvenWhenWrapped) {
  // A kind wrapped in prefixes still picks its message; the prefix text is not shown.
  Error wrapped = Error::prefixed("lockdown: HTTP 403: ", Error(errors::noDevice));
  EXPECT_EQ(friendly(wrapped), "iPhone не подключён. Подключите его кабелем.");
  // notTrusted and notPaired share one message.
  EXPECT_EQ(friendly(Error::prefixed("x: ", Error(errors::notTrusted))), friendly(Error(errors::notPaired)));
  EXPECT_EQ(friendly(Error::prefixed("download: ", Error(errors::cancelled))), "Отменено.");
  // No error at all gives an empty message.
  EXPECT_EQ(friendly(std::nullopt), "");
}

TEST(Friendly, RefusalSaysItsOwnWordsOverItsCause) {
  // A refusal that keeps the failure behind it still reads as the refusal, even when that
  // failure is of a kind with a message of its own.
  Error behind = Error::prefixed("write profiles.json: ", Error(errors::profileNotFound));
  // The refusal's text replaces both the prefix and the profileNotFound message below it.
  Error refused = Error::ofKind(errors::refused, "Не удалось сохранить: x", behind);
  EXPECT_EQ(friendly(refused), "Не удалось сохранить: x");
  EXPECT_EQ(friendly(refusal(accountmsg::kSignInRunning)), accountmsg::kSignInRunning);
  // Only the outermost kind is a refusal's: a refusal further down yields to the kind above it.
  EXPECT_EQ(friendly(Error::ofKind(errors::cancelled, refusal("нет"))), "Отменено.");
}

TEST(ErrorCodes, OutermostKindAlongTheChain) {
  struct Case {
    const char* name;
    Error e;
    ErrorCode want;
  } cases[] = {
      {"no kind", Error("plain"), ErrorCode::unknown},
      {"kind itself", Error(errors::noDevice), ErrorCode::noDevice},
      {"under a prefix", Error::prefixed("lockdown: ", Error(errors::locked)), ErrorCode::locked},
      {"kind over kind", Error::ofKind(errors::deviceLink, "x", Error(errors::cancelled)), ErrorCode::deviceLink},
      {"payload only", Error::withPayload("x", ToolVersion{"2.6.0"}), ErrorCode::unknown},
      {"refusal", refusal("нет"), ErrorCode::refused},
  };
  // A payload alone carries no kind, so it maps to unknown, as a plain text error does.
  for (const auto& c : cases) EXPECT_EQ(c.e.code(), c.want) << c.name;
  // is() still sees every kind along the chain, and a kind's text is kept as the log knows it.
  Error nested = Error::ofKind(errors::deviceLink, "x", Error(errors::cancelled));
  EXPECT_TRUE(nested.is(errors::cancelled));
  EXPECT_FALSE(nested.is(errors::timedOut));
  EXPECT_EQ(Error(errors::cancelled).text(), "context canceled");
}

TEST(Friendly, InstallErrors) {
  struct Case {
    const ErrorKind* kind;
    InstallError e;
    std::string want;
  } cases[] = {
      {&errors::installRefused, {"MissingBundleExecutable", ""}, "Ошибка установки: MissingBundleExecutable"},
      {&errors::installRefused, {"Other", "bad thing"}, "Ошибка установки: Other: bad thing"},
      {&errors::installVerifyFailed,
       {"ApplicationVerificationFailed", "X"},
       "iPhone отклонил приложение (проверка подписи не прошла). X"},
      {&errors::installUnpackFailed,
       {"PackageInspectionFailed", "y"},
       "iPhone не смог распаковать файл. Скачайте его заново."},
      {&errors::installNeedsNewerOS,
       {"DeviceOSVersionTooLow", ""},
       "Версия iOS слишком старая для этой версии приложения."},
      // The kind decides, not the code's words: the code is only shown.
      {&errors::installRefused, {"DeviceOSVersionTooLow", ""}, "Ошибка установки: DeviceOSVersionTooLow"},
  };
  for (const auto& c : cases) {
    // Each case is wrapped in a prefix that never shows. Worked: installRefused with code Other
    // and detail "bad thing" reads "Ошибка установки: Other: bad thing", and with an empty detail
    // the ": " part is dropped; the verify kind appends the detail, while the unpack and OS kinds
    // ignore it.
    EXPECT_EQ(friendly(Error::prefixed("установка: ", installError(*c.kind, c.e))), c.want) << c.e.Code;
  }
}

TEST(Friendly, EachIpatoolOutcomeHasItsMessage) {
  struct Case {
    const ErrorKind* kind;
    std::string want;
  } cases[] = {
      {&errors::network, kNetwork},
      {&errors::appleUnanswered, kNetwork},
      {&errors::timedOut, kNetwork},
      {&errors::appleRefused,
       "Apple отклонила запрос (403). Возможно, способ временно не работает — обновите ipatool."},
      {&errors::rateLimited, "Слишком много попыток. Подождите 15–30 минут."},
      {&errors::codeRejected, "Неверная почта, пароль или код."},
      {&errors::paidApp, "Платные приложения не поддерживаются."},
      {&errors::notOwned,
       "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить "
       "заново нельзя: попробуйте другой Apple ID."},
      {&errors::sessionGone, "Нужно войти в Apple ID заново."},
      {&errors::fileUnavailable, "Apple сейчас не отдаёт этот файл. Попробуйте позже."},
      {&errors::toolFailed,
       "ipatool завершился с ошибкой и не сообщил причину. Повторите; если не поможет, "
       "переустановите компоненты."},
  };
  // The kind decides, whatever the words: ipatool's raw texts never reach the user.
  for (const auto& c : cases)
    EXPECT_EQ(friendly(Error::ofKind(*c.kind, "read: connection forcibly closed, incorrect, storefront")), c.want)
        << c.kind->text;

  // Messages that name the ipatool version take it from the error.
  Error tooOld = Error::ofKind(errors::toolTooOld, Error::withPayload("x", ToolVersion{"2.3.1"}));
  // The version 2.3.1 comes from the payload in the error's cause, not from the kind's own text.
  EXPECT_EQ(friendly(tooOld), "ipatool 2.3.1 слишком старый для списка покупок: обновите компоненты.");
  Error removed = Error::ofKind(errors::removedApp, "x", Error::withPayload("", ToolVersion{"2.6.0"}));
  EXPECT_TRUE(friendly(removed).starts_with("ipatool 2.6.0 не умеет скачивать приложения, удалённые из App Store."))
      << friendly(removed);

  // Device failures are their own kind; the same words from elsewhere are not the cable's fault.
  EXPECT_EQ(friendly(Error::ofKind(errors::deviceLink, "установка: broken pipe")), kIphoneLost);
  // An error with no kind is shown as its raw text, even when the words look like a dropped
  // connection.
  EXPECT_EQ(friendly(Error("wsarecv: An existing connection was forcibly closed by the remote host")),
            "wsarecv: An existing connection was forcibly closed by the remote host");

  // The locked-account message starts with a fixed sentence and points to iforgot.apple.com.
  std::string lockedMsg = friendly(Error(errors::accountLocked));
  EXPECT_TRUE(lockedMsg.starts_with("Apple временно заблокировала вход в аккаунт. ")) << lockedMsg;
  EXPECT_NE(lockedMsg.find("iforgot.apple.com"), std::string::npos);
  // An empty plain error stays empty.
  EXPECT_EQ(friendly(Error("")), "");
}

TEST(Friendly, OnlyTheSignInMessageSaysSignIn) {
  // A message that tells the user to sign in again must mean it: no other outcome may say so.
  for (const ErrorKind* k :
       {&errors::noUsbmuxd,       &errors::noDevice,          &errors::notPaired,    &errors::locked,
        &errors::cancelled,       &errors::badPassword,       &errors::codeRejected, &errors::notOwned,
        &errors::appNotFound,     &errors::removedApp,        &errors::storefront,   &errors::appleUnanswered,
        &errors::fileUnavailable, &errors::network,           &errors::rateLimited,  &errors::accountLocked,
        &errors::appleRefused,    &errors::emulationTimedOut, &errors::paidApp,      &errors::toolTooOld,
        &errors::toolFailed})
    EXPECT_EQ(friendly(Error(*k)).find("войти"), std::string::npos) << k->text;
  // sessionGone is the one kind here whose message asks the user to sign in.
  EXPECT_NE(friendly(Error(errors::sessionGone)).find("войти"), std::string::npos);
}

TEST(Masking, AddressesCutToTheirHost) {
  std::pair<std::string, std::string> cases[] = {
      {"Не удалось скачать ipatool с GitHub (GET https://api.github.com/repos/x/y/releases?per_page=5: HTTP 503). "
       "Дальше",
       "Не удалось скачать ipatool с GitHub (GET api.github.com: HTTP 503). Дальше"},
      {"не удалось скачать установщик Apple: http://updates.cdn-apple.com/a/b.exe, timeout",
       "не удалось скачать установщик Apple: updates.cdn-apple.com, timeout"},
      {"https://a.example", "a.example"},
      {"no address here", "no address here"},
      {"two: https://one.example/x and https://two.example#frag", "two: one.example and two.example"},
  };
  // Scheme, path, query and fragment are cut, leaving the host; punctuation after an address, such
  // as the colon or comma, stays, and each address in a line is cut on its own.
  for (const auto& [in, out] : cases) EXPECT_EQ(withoutURLs(in), out) << in;
}

TEST(Masking, Email) {
  std::pair<const char*, const char*> cases[] = {
      {"abcdef@mail", "ab***@mail"},
      {"ab@mail", "a***@mail"},
      {"@mail", "***@mail"},
      {"abcdef", "ab***"},
      {"ab***@mail", "ab***@mail"},
      {"  ивановa@почта.рф \n", "ив***@почта.рф"},
      {"", ""},
      {"a", "a***"},
      {"a@b@c", "a***@b@c"},
  };
  // Worked: the part before the first "@" keeps two characters when longer than two, else one,
  // then "***"; "ab@mail" gives "a***@mail" and "abcdef" gives "ab***". Surrounding whitespace is
  // trimmed, Cyrillic counts by character, and an already masked address comes back the same.
  for (auto [in, want] : cases) EXPECT_EQ(maskEmail(in), want) << in;
}

TEST(Masking, Name) {
  std::pair<const char*, const char*> cases[] = {
      {"Abc Def", "A. D."}, {"   ", ""}, {"Иван  Петров\tСидорович", "И. П. С."}, {"😀x y", "😀. y."}, {"", ""},
  };
  // Each run of spaces or tabs splits words; each word becomes its first character and a dot, an
  // emoji counting as one character, and blank input gives an empty string.
  for (auto [in, want] : cases) EXPECT_EQ(maskName(in), want) << in;
}

}  // namespace
}  // namespace kelvane
