// What the user reads when something fails, and masking of personal data for the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace kelvane {

// The one message the user reads for an error; empty for no error.
std::string friendly(const std::optional<Error>& err);
inline std::string friendly(const Error& err) { return friendly(std::optional<Error>(err)); }
// The same for an operation's outcome: empty when it succeeded.
inline std::string friendly(const Status& st) { return st ? std::string() : friendly(st.error()); }

// ab***@mail for abcdef@mail; see the tests for every shape.
std::string maskEmail(std::string_view text);
// "A. D." for "Abc Def".
std::string maskName(std::string_view text);
// The text with every web address cut to its host ("https://a.example/x?y" → "a.example"): a
// failure shown to the user names the site, and the log keeps the whole address.
std::string withoutURLs(std::string_view text);

// Refusals of what the page asked for, shown as written.
namespace accountmsg {
inline constexpr const char* kProfileNotFound = "Профиль не найден";
inline constexpr const char* kSignInRunning = "Вход уже выполняется";
inline constexpr const char* kWaitForSignIn = "Дождитесь окончания входа";
inline constexpr const char* kWaitForProfileDownload = "Дождитесь окончания скачивания с этого аккаунта";
// A request for a profile whose ipatool is busy with something short, or while ipatool itself
// is being replaced: answered at once, the page may ask again.
inline constexpr const char* kProfileBusy = "Этот аккаунт сейчас занят: повторите через несколько секунд.";
// The start's check of the saved sign-in has waited for ipatool for more than a few seconds.
inline constexpr const char* kSignInCheckSlow =
    "ipatool долго проверяет сохранённый вход (ждём до 2 минут). Можно войти заново — проверка прервётся.";
inline constexpr const char* kToolReplacing = "ipatool сейчас обновляется: повторите через несколько секунд.";
inline constexpr const char* kEmailAndPassword = "Введите почту и пароль";
inline constexpr const char* kCodeIsSixDigits = "Код — 6 цифр";
inline constexpr const char* kSignInFirst = "Сначала войдите в Apple ID";
inline constexpr const char* kNulInCredentials = "Почта и пароль не могут содержать нулевой символ (NUL)";
inline constexpr const char* kSessionKeyDamaged = "Ключ сессий был повреждён: войдите в Apple ID заново.";
inline constexpr const char* kProfilesRestored =
    "Список профилей был повреждён и восстановлен по папкам профилей. Повреждённый файл сохранён рядом "
    "(profiles.json.damaged).";
}  // namespace accountmsg

namespace jobmsg {
inline constexpr const char* kNeedNumericId = "Нужен числовой ID приложения";
inline constexpr const char* kAlreadyDownloading = "Это приложение уже скачивается";
inline constexpr const char* kAlreadyDownloaded =
    "Это приложение уже скачано с этого аккаунта. Оно в разделе «Скачанные приложения». Чтобы скачать заново, "
    "сначала удалите файл.";
inline constexpr const char* kDownloadStalled =
    "Загрузка остановилась: 5 минут не приходило данных. Проверьте интернет и попробуйте снова.";
inline constexpr const char* kDownloadFinished = "Скачивание уже закончилось, отменить нельзя";
inline constexpr const char* kWaitForJobs = "Дождитесь окончания скачивания и установки";
inline constexpr const char* kWaitForInstall = "Дождитесь окончания текущей установки";
inline constexpr const char* kFileNotInDownloads = "Файл не найден в папке загрузок";
inline constexpr const char* kOnlyDownloadsDeleted = "Можно удалять только файлы из папки загрузок";
inline constexpr const char* kPhoneUnreachable = "Не удалось связаться с iPhone.";
// A download's note when no iPhone was there to install onto.
inline constexpr const char* kDownloadedConnectPhone = "Файл скачан. Подключите iPhone и нажмите «Установить».";
// A finished installation's note: "Установлено на " and the phone's name.
std::string installedOn(const std::string& phoneName);
// The file needs a newer iOS than the phone has; {app}, {min} and {phone} are filled in.
inline constexpr const char* kNeedsNewerIOS =
    "Этой версии {app} нужна iOS {min} или новее, а на iPhone iOS {phone}. Выберите более раннюю версию.";
std::string needsNewerIOS(const std::string& app, const std::string& min, const std::string& phone);
// The search for the newest version that runs on the phone: what it tries now, and its
// end when even the earliest version needs a newer iOS.
inline constexpr const char* kFitStep = "Подбираем версию для iOS {phone}: пробуем {version} ({k} из ≈{n})";
std::string fitStep(const std::string& phone, const std::string& version, int k, int n);
inline constexpr const char* kNoVersionFits =
    "Ни одна версия {app} не работает на iOS {phone}: даже самой ранней нужна iOS {min}.";
std::string noVersionFits(const std::string& app, const std::string& phone, const std::string& min);
inline constexpr const char* kNoVersions = "Apple не назвала ни одной версии этого приложения.";
inline constexpr const char* kConnectPhoneToFit = "Подключите iPhone: версия подбирается под iOS телефона.";
inline constexpr const char* kCannotRetry = "Эту задачу нельзя повторить: её файла или профиля больше нет.";
}  // namespace jobmsg

// The setup of prerequisites (ipatool, Apple's device driver and service, usbmuxd). These are
// shown as written, as the setup job's error, not through friendly().
namespace setupmsg {
inline constexpr const char* kJobTitle = "Установка компонентов";
std::string ipatoolFetchFailed(const Error& e);
std::string serviceStartFailed(const std::string& output);
inline constexpr const char* kServiceDidNotStart = "служба Apple не запустилась — перезагрузите компьютер";
std::string downloadFailed(const Error& e);
std::string downloadStatus(const std::string& domain, int status);
std::string unexpectedHost(const std::string& host);
std::string downloadBroken(const Error& e);
std::string signatureCheckFailed(const std::string& output);
std::string notApplesSignature(const std::string& output);
inline constexpr const char* kElevationRefused = "установка отменена: нужно разрешить запуск от имени администратора";
std::string msiexecFailed(const std::string& output);
std::string driverExitCode(const std::string& code);
std::string installerFailed(const std::string& output);
inline constexpr const char* kDriverServiceDidNotStart =
    "драйвер установлен, но служба Apple не запустилась — перезагрузите компьютер";
// Linux: the daemon that talks to the iPhone is missing; names the package to install.
inline constexpr const char* kUsbmuxdMissing =
    "Не установлен usbmuxd — без него программа не видит iPhone. Установите пакет usbmuxd (например, командой "
    "«sudo apt install usbmuxd») и нажмите «Попробовать снова».";
}  // namespace setupmsg

// ipatool's own messages that name its version.
namespace ipatoolmsg {
std::string removedApp(const std::string& version);
std::string tooOldForPurchases(const std::string& version);
}  // namespace ipatoolmsg
// The program's own start, its data folder and the files it keeps there.
namespace datamsg {
inline constexpr const char* kCopyNotAnswering =
    "Kelvane уже запущен с этой папкой данных, но не отвечает. Закройте его (или завершите процесс) и запустите снова.";
// The data folder cannot be written: every change would be lost at the next start.
std::string dataFolderReadOnly(const std::string& folder, const std::string& why);
// "Не удалось сохранить: " and the failed write's path and the system's words.
std::string notSaved(const Error& err);
}  // namespace datamsg

// Export, import and dropped files of the library.
namespace librarymsg {
inline constexpr const char* kNothingToExport = "Нет скачанных приложений для выгрузки.";
inline constexpr const char* kOnlyDamagedToExport =
    "Выгружать нечего: выбранные файлы повреждены. Скачайте эти приложения заново.";
// Completed with the reading's reason.
inline constexpr const char* kDroppedNotIPA = "Это не IPA или файл повреждён: ";
inline constexpr const char* kNothingToImport =
    "В папке загрузок нет ни архивов Kelvane, ни файлов библиотеки. Положите туда архив, сделанный кнопкой «В архив».";
inline constexpr const char* kUnsupportedDrop = "Перетащите файл IPA или архив, сделанный кнопкой «В архив» (.zip).";
inline constexpr const char* kNotKelvaneArchive =
    "Это не архив Kelvane или он повреждён. Нужен архив, сделанный кнопкой «В архив».";
inline constexpr const char* kDropTooLarge = "файл больше 16 ГБ";
inline constexpr const char* kDropEmpty = "пустой файл";
inline constexpr const char* kImportNoSpace =
    "Импорт остановлен: на диске осталось бы меньше 1 ГБ. Освободите место и повторите.";
inline constexpr const char* kDiskFull =
    "На диске не осталось места: импорт остановлен, недописанный файл удалён. Освободите место и повторите.";
// The name of an app whose name has nothing left for a file name.
inline constexpr const char* kUnnamedApp = "приложение";
// After the app names that fit into an archive name: " и ещё 3".
std::string andMore(int count);
}  // namespace librarymsg

}  // namespace kelvane
