// English forms of the messages the program sends (answers' "error", jobs' error and note,
// the sign-in message).
addPhrases({
  "Не найден драйвер Apple для связи с iPhone. Нажмите «Установить» вверху.": "Apple's driver for talking to the iPhone was not found. Press “Install” at the top.",
  "iPhone не подключён. Подключите его кабелем.": "The iPhone is not connected. Connect it with a cable.",
  "iPhone не доверяет этому компьютеру. Разблокируйте его и нажмите «Доверять». Если окна нет — один раз откройте iTunes с подключённым iPhone.":
    "The iPhone does not trust this computer. Unlock it and tap “Trust”. If no prompt appears, open iTunes once with the iPhone connected.",
  "Разблокируйте iPhone и повторите.": "Unlock the iPhone and try again.",
  "Отменено.": "Cancelled.",
  "Apple сейчас не отдаёт этот файл. Попробуйте позже.": "Apple is not handing out this file right now. Try again later.",
  "ipatool завершился с ошибкой и не сообщил причину. Повторите; если не поможет, переустановите компоненты.":
    "ipatool failed without saying why. Try again; if that does not help, reinstall the components.",
  "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова.": "Wrong Apple ID e-mail or password. Check them and try again.",
  "Версия iOS слишком старая для этой версии приложения.": "The iOS version is too old for this version of the app.",
  "iPhone не смог распаковать файл. Скачайте его заново.": "The iPhone could not unpack the file. Download it again.",
  "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт USB, отключите VPN и антивирус, затем повторите.":
    "The connection to the iPhone broke. Keep the iPhone unlocked during the installation, check the cable and the USB port, turn off VPN and antivirus, then try again.",
  "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: попробуйте другой Apple ID.":
    "This Apple ID does not have this app. Apps removed from the App Store cannot be bought again: try another Apple ID.",
  "Приложение с таким ID не найдено.": "No app with this ID was found.",
  "Нужно войти в Apple ID заново.": "You need to sign in to your Apple ID again.",
  "Код не подошёл, или неверный пароль. Запросите новый код. Если не поможет, нажмите «Отмена» и введите пароль заново.":
    "The code did not work, or the password is wrong. Ask for a new code. If that does not help, press “Cancel” and enter the password again.",
  "Слишком много попыток. Подождите 15–30 минут.": "Too many attempts. Wait 15–30 minutes.",
  "Неверная почта, пароль или код.": "Wrong e-mail, password or code.",
  "Код подтверждения не подошёл. Запросите новый.": "The verification code did not work. Ask for a new one.",
  "Компьютер не успел подготовить запрос к Apple за минуту — так бывает на слабом или занятом компьютере. Если это ноутбук, подключите зарядку и выключите режим экономии энергии, закройте тяжёлые программы и попробуйте снова.":
    "The computer could not prepare the request to Apple within a minute — this happens on a slow or busy computer. If it is a laptop, plug in the charger and turn off power saving, close heavy programs and try again.",
  "Apple не ответила, в каком регионе ваш App Store. Это временный сбой у Apple. Попробуйте скачать ещё раз через несколько минут.":
    "Apple did not say which region your App Store is in. This is a temporary fault at Apple. Try downloading again in a few minutes.",
  "Apple отклонила запрос (403). Возможно, способ временно не работает — обновите ipatool.": "Apple refused the request (403). The method may not work for now — update ipatool.",
  "Apple сейчас не принимает вход. Обычно это временный сбой на стороне Apple, реже мешает VPN. Подождите и попробуйте позже, не повторяя вход много раз подряд.":
    "Apple is not accepting sign-ins right now. Usually this is a temporary fault at Apple, less often a VPN gets in the way. Wait and try later without signing in many times in a row.",
  "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.": "No stable connection to Apple's servers. Usually a VPN or proxy gets in the way — turn them off and try again.",
  "Платные приложения не поддерживаются.": "Paid apps are not supported.",
  "Apple временно заблокировала вход в аккаунт.": "Apple has temporarily locked sign-in to the account.",
  "Не удалось прочитать ключ, которым защищены входы в Apple ID (keychain.key в папке данных). Закройте программы, которые могут держать этот файл, и повторите.":
    "Could not read the key that protects the Apple ID sign-ins (keychain.key in the data folder). Close programs that may hold this file and try again.",
  "Не установлен usbmuxd — без него программа не видит iPhone. Установите пакет usbmuxd (например, командой «sudo apt install usbmuxd») и нажмите «Попробовать снова».":
    "usbmuxd is not installed — without it the program cannot see the iPhone. Install the usbmuxd package (for example with “sudo apt install usbmuxd”) and press “Try again”.",
  "В папке загрузок нет ни архивов Kelvane, ни файлов библиотеки. Положите туда архив, сделанный кнопкой «В архив».":
    "The download folder holds neither Kelvane archives nor library files. Put an archive made with the “Archive” button there.",
  "Перетащите файл IPA или архив, сделанный кнопкой «В архив» (.zip).": "Drop an IPA file or an archive made with the “Archive” button (.zip).",
  "Это не архив Kelvane или он повреждён. Нужен архив, сделанный кнопкой «В архив».":
    "This is not a Kelvane archive, or it is damaged. An archive made with the “Archive” button is needed.",

  "Вход уже выполняется": "A sign-in is already running",
  "Введите почту и пароль": "Enter the e-mail and password",
  "Импорт остановлен: на диске осталось бы меньше 1 ГБ. Освободите место и повторите.":
    "The import stopped: less than 1 GB would be left on the disk. Free some space and try again.",
  "Почта и пароль не могут содержать нулевой символ (NUL)": "The e-mail and password cannot contain a null character (NUL)",
  "Код — 6 цифр": "The code is 6 digits",
  "Профиль не найден": "Profile not found",
  "Выгружать нечего: выбранные файлы повреждены. Скачайте эти приложения заново.":
    "Nothing to export: the chosen files are damaged. Download these apps again.",
  "На диске не осталось места: импорт остановлен, недописанный файл удалён. Освободите место и повторите.":
    "The disk is full: the import stopped and the unfinished file was removed. Free some space and try again.",
  "Загрузка остановилась: 5 минут не приходило данных. Проверьте интернет и попробуйте снова.":
    "The download stopped: no data came for 5 minutes. Check the internet connection and try again.",
  "Ключ сессий был повреждён: войдите в Apple ID заново.": "The session key was damaged: sign in to your Apple ID again.",
  "Список профилей был повреждён и восстановлен по папкам профилей. Повреждённый файл сохранён рядом (profiles.json.damaged).":
    "The profile list was damaged and has been rebuilt from the profile folders. The damaged file is kept beside it (profiles.json.damaged).",
  "Kelvane уже запущен с этой папкой данных, но не отвечает. Закройте его (или завершите процесс) и запустите снова.":
    "Kelvane is already running with this data folder but does not answer. Close it (or end its process) and start again.",
  "Дождитесь окончания входа": "Wait for the sign-in to finish",
  "Дождитесь окончания скачивания с этого аккаунта": "Wait for the download from this account to finish",
  "Этот аккаунт сейчас занят: повторите через несколько секунд.": "This account is busy right now: try again in a few seconds.",
  "ipatool сейчас обновляется: повторите через несколько секунд.": "ipatool is being updated right now: try again in a few seconds.",
  "ipatool долго проверяет сохранённый вход (ждём до 2 минут). Можно войти заново — проверка прервётся.":
    "ipatool is taking long to check the saved sign-in (up to 2 minutes). You can sign in again — the check will stop.",
  "Не удалось связаться с iPhone.": "Could not reach the iPhone.",
  "Нужен числовой ID приложения": "A numeric app ID is needed",
  "Сначала войдите в Apple ID": "Sign in to your Apple ID first",
  "Это приложение уже скачивается": "This app is already downloading",
  "Это приложение уже скачано с этого аккаунта. Оно в разделе «Скачанные приложения». Чтобы скачать заново, сначала удалите файл.":
    "This app has already been downloaded from this account. It is in “Downloaded apps”. To download it again, delete the file first.",
  "Файл не найден в папке загрузок": "File not found in the download folder",
  "Дождитесь окончания текущей установки": "Wait for the current installation to finish",
  "Можно удалять только файлы из папки загрузок": "Only files from the download folder can be deleted",
  "Дождитесь окончания скачивания и установки": "Wait for downloads and installs to finish",
  "Скачивание уже закончилось, отменить нельзя": "The download has already finished and cannot be cancelled",
  "Файл скачан. Подключите iPhone и нажмите «Установить».": "The file is downloaded. Connect the iPhone and press “Install”.",
  "Apple не подтвердил вход": "Apple did not confirm the sign-in",
  "ipatool не найден": "ipatool not found",
  "Нет скачанных приложений для выгрузки.": "No downloaded apps to export.",
  "Обновление не найдено": "No update found",
  "пустой файл": "empty file",
  "файл больше 16 ГБ": "file larger than 16 GB",
  "драйвер установлен, но служба Apple не запустилась — перезагрузите компьютер": "the driver is installed, but Apple's service did not start — restart the computer",
  "служба Apple не запустилась — перезагрузите компьютер": "Apple's service did not start — restart the computer",
  "установка отменена: нужно разрешить запуск от имени администратора": "installation cancelled: running as administrator must be allowed",
  "в IPA нет Payload/*.app/Info.plist": "the IPA has no Payload/*.app/Info.plist",
  "в Info.plist нет CFBundleIdentifier": "Info.plist has no CFBundleIdentifier",
  "в архиве не найден исполняемый файл ipatool": "the archive holds no ipatool executable",
  "не удалось получить контрольную сумму релиза": "could not get the release checksum",
  "установка: истекло время ожидания": "installation: timed out",
  "Apple не назвала ни одной версии этого приложения.": "Apple named no version of this app.",
  "Подключите iPhone: версия подбирается под iOS телефона.": "Connect the iPhone: the version is chosen for the phone's iOS.",
  "Эту задачу нельзя повторить: её файла или профиля больше нет.": "This task cannot be repeated: its file or profile is gone.",
});
