#include <gtest/gtest.h>

#include "core/messages.h"

namespace kelvane {
namespace {

const std::string kIphoneLost =
    "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт USB, "
    "отключите VPN и антивирус, затем повторите.";
const std::string kNetwork =
    "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.";

TEST(Friendly, SentinelsWinOverTextEvenWhenWrapped) {
  Error wrapped = Error::prefixed("lockdown: HTTP 403: ", Error(errors::noDevice));
  EXPECT_EQ(friendly(wrapped), "iPhone не подключён. Подключите его кабелем.");
  EXPECT_EQ(friendly(Error::prefixed("x: ", Error(errors::notTrusted))),
            friendly(Error(errors::notPaired)));
  EXPECT_EQ(friendly(Error::prefixed("download: ", Error(errors::cancelled))), "Отменено.");
  EXPECT_EQ(friendly(std::nullopt), "");
}

TEST(Friendly, InstallErrors) {
  struct Case {
    InstallError e;
    std::string want;
  } cases[] = {
      {{"MissingBundleExecutable", ""}, "Ошибка установки: MissingBundleExecutable"},
      {{"Other", "bad thing"}, "Ошибка установки: Other: bad thing"},
      {{"ApplicationVerificationFailed", "X"}, "iPhone отклонил приложение (проверка подписи не прошла). X"},
      {{"PackageInspectionFailed", "y"}, "iPhone не смог распаковать файл. Скачайте его заново."},
      {{"DeviceOSVersionTooLow", ""}, "Версия iOS слишком старая для этой версии приложения."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendly(Error::prefixed("установка: ", installError(c.e))), c.want) << c.e.Code;
  }
}

TEST(Friendly, TextRulesInOrder) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"dial tcp: lookup: no such host", kNetwork},
      {"HTTP 403: Forbidden", "Apple отклонила запрос (403). Возможно, способ временно не работает — обновите ipatool."},
      {"Too Many Requests", "Слишком много попыток. Подождите 15–30 минут."},
      {"read: An existing connection was forcibly closed by the remote host", kIphoneLost},
      {"could not find app", "could not find app"},
      {"incorrect verification code", "Неверная почта, пароль или код."},
      {"the verification code was rejected", "Код подтверждения не подошёл. Запросите новый."},
      {"paid app", "Платные приложения не поддерживаются."},
      {"paid but timeout", kNetwork},
      {"license is required", "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить "
                              "заново нельзя: попробуйте другой Apple ID."},
      {"failed to get account: x", "Нужно войти в Apple ID заново."},
      {"GET init.itunes.apple.com/bag.xml", kNetwork},
      {"authentication request failed", "Apple сейчас не принимает вход. Обычно это временный сбой на стороне Apple, "
                                        "реже мешает VPN. Подождите и попробуйте позже, не повторяя вход много раз "
                                        "подряд."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly(Error(c.text)), c.want) << c.text;
  // The installer's own failures are known by their kind, not by their Russian prefixes.
  EXPECT_EQ(friendly(Error::ofKind(errors::deviceLink, "установка: broken pipe")), kIphoneLost);
  EXPECT_EQ(friendly(Error("установка: broken pipe")), "установка: broken pipe");

  std::string lockedMsg = friendly(Error("Your account has been locked"));
  EXPECT_TRUE(lockedMsg.starts_with("Apple временно заблокировала вход в аккаунт. ")) << lockedMsg;
  EXPECT_NE(lockedMsg.find("iforgot.apple.com"), std::string::npos);
}

TEST(Friendly, OnlyTheSignInMessageSaysSignIn) {
  // Lost sign-ins are recognised by this word in the message, so no other message may carry it.
  const char* texts[] = {"no_usbmuxd", "aborted", "license is required", "app not found", "account is locked",
                         "did not complete verification", "too many", "incorrect", "code_rejected",
                         "emulation timed out", "storefront", "403", "no usable authentication", "eof", "paid"};
  for (const char* t : texts) EXPECT_EQ(friendly(Error(t)).find("войти"), std::string::npos) << t;
  EXPECT_NE(friendly(Error("not logged in")).find("войти"), std::string::npos);
  for (const ErrorKind* k : {&errors::noUsbmuxd, &errors::noDevice, &errors::notPaired, &errors::locked,
                             &errors::cancelled, &errors::badPassword})
    EXPECT_EQ(friendly(Error(*k)).find("войти"), std::string::npos) << k->text;
}

TEST(Masking, Email) {
  std::pair<const char*, const char*> cases[] = {
      {"abcdef@mail", "ab***@mail"}, {"ab@mail", "a***@mail"},     {"@mail", "***@mail"},
      {"abcdef", "ab***"},           {"ab***@mail", "ab***@mail"}, {"  ивановa@почта.рф \n", "ив***@почта.рф"},
      {"", ""},                      {"a", "a***"},                {"a@b@c", "a***@b@c"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(maskEmail(in), want) << in;
}

TEST(Masking, Name) {
  std::pair<const char*, const char*> cases[] = {
      {"Abc Def", "A. D."}, {"   ", ""}, {"Иван  Петров\tСидорович", "И. П. С."}, {"😀x y", "😀. y."}, {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(maskName(in), want) << in;
}

}  // namespace
}  // namespace kelvane
