// English forms of the page's own texts: frame, Apple ID and apps.
addPhrases({
  // Frame
  "Компоненты": "Components",
  "Разделы": "Sections",
  "Приложения": "Apps",
  "Установка на iPhone": "Install on iPhone",
  "Скачанные": "Downloaded",
  "Свои файлы": "Own files",
  "Панель управления": "Control panel",
  "Верните приложения": "Bring your apps back",
  "на свой iPhone.": "to your iPhone.",
  "Скачано": "Downloaded",
  "В работе": "Running",
  "Как это работает": "How it works",
  "Файлы приходят из App Store через ipatool под вашим Apple ID — так же, как их скачал бы сам iPhone.":
    "Files come from the App Store through ipatool under your Apple ID — just as the iPhone itself would download them.",
  "Всё происходит на этом компьютере. Пароль уходит только в Apple; сессия хранится зашифрованной и удаляется вместе с профилем.":
    "Everything happens on this computer. Your password goes only to Apple; the session is stored encrypted and removed with the profile.",
  "Чтобы приложение открылось": "For the app to open",
  "В App Store на iPhone должен быть выполнен вход в тот Apple ID, с которого скачан файл.":
    "The iPhone's App Store must be signed in to the Apple ID that downloaded the file.",
  "Иначе приложение откроется и сразу закроется: смените аккаунт в App Store и запустите его снова.":
    "Otherwise the app opens and closes at once: switch the App Store account and start it again.",
  "Тема": "Theme",
  "Язык": "Language",
  "Светлая тема": "Light theme",
  "Тёмная тема": "Dark theme",
  "OK": "OK",
  "Отмена": "Cancel",
  "Закрыть": "Close",
  "← Назад": "← Back",
  "Далее →": "Next →",
  "Нет связи с программой. Если окно Kelvane закрыто, запустите её снова.":
    "No connection to the program. If the Kelvane window was closed, start it again.",

  // Apple ID
  "проверка…": "checking…",
  "вход выполнен": "signed in",
  "не выполнен вход": "not signed in",
  "Аккаунты, на которых приложения когда-то скачивались. Сохраняются здесь, переключение без нового входа.":
    "Accounts that once downloaded your apps. They are kept here; switching needs no new sign-in.",
  "Сначала установите компоненты выше.": "Install the components above first.",
  "Проверяем сохранённый вход…": "Checking the saved sign-in…",
  "Текущий": "Current",
  "Нужен вход": "Sign-in needed",
  "Сделать текущим": "Make current",
  "Переименовать": "Rename",
  "Удалить": "Delete",
  "Добавить Apple ID": "Add Apple ID",
  "Название профиля (пусто — как в Apple ID):": "Profile name (empty — as in the Apple ID):",
  "Сохранить": "Save",
  "Вход в Apple ID": "Sign in to Apple ID",
  "Почта Apple ID": "Apple ID e-mail",
  "Пароль": "Password",
  "Показать пароль": "Show password",
  "Скрыть пароль": "Hide password",
  "Войти": "Sign in",
  "Пароль уходит только в Apple.": "Your password goes only to Apple.",
  "Первый вход на этом компьютере может идти 10–30 минут: ipatool готовит файлы Apple. Потом вход быстрый.":
    "The first sign-in on this computer may take 10–30 minutes: ipatool prepares Apple's files. Later sign-ins are quick.",
  "Первый вход на этом компьютере может идти 10–30 минут: ipatool готовит файлы Apple. Потом вход быстрый. Не закрывайте окно.":
    "The first sign-in on this computer may take 10–30 minutes: ipatool prepares Apple's files. Later sign-ins are quick. Do not close the window.",
  "Отправить код ещё раз": "Send the code again",
  "Код действует несколько минут. «Отправить код ещё раз» начинает вход заново с той же почтой и паролем, и Apple присылает новый код.":
    "A code is valid for a few minutes. “Send the code again” starts the sign-in again with the same e-mail and password, and Apple sends a new code.",
  "Входим в Apple ID…": "Signing in to Apple ID…",
  "Apple прислала 6-значный код на ваше устройство Apple или по SMS. Введите его:":
    "Apple sent a 6-digit code to your Apple device or by SMS. Enter it:",
  "Код подтверждения": "Verification code",
  "Подтвердить": "Confirm",
  "Код не пришёл?": "No code?",
  "Чаще всего причина — неверный пароль: тогда Apple код не присылает. Нажмите «Отмена» и войдите снова.":
    "The usual cause is a wrong password: Apple then sends no code. Press “Cancel” and sign in again.",
  "Куда придёт код, решает Apple: обычно на iPhone, iPad или Mac с этим же Apple ID, иначе — SMS на доверенный номер.":
    "Apple decides where the code goes: usually to an iPhone, iPad or Mac with the same Apple ID, otherwise an SMS to a trusted number.",
  "Код можно получить вручную на таком устройстве: Настройки → ваше имя → Вход и безопасность → Получить код проверки.":
    "You can get a code by hand on such a device: Settings → your name → Sign-In & Security → Get Verification Code.",
  "Выбрать SMS из программы нельзя.": "The program cannot choose SMS.",

  // Apps
  "Сначала войдите в Apple ID (шаг 1).": "Sign in to your Apple ID first (step 1).",
  "Популярные": "Popular",
  "Мои покупки": "My purchases",
  "По ID или ссылке": "By ID or link",
  "Установленные": "Installed",
  "Поиск по названию, bundle id или ID": "Search by name, bundle id or ID",
  "Поиск по названию или bundle id": "Search by name or bundle id",
  "Категории": "Categories",
  "Все": "All",
  "Банки": "Banks",
  "Госуслуги": "Government",
  "Соцсети": "Social",
  "Сеть": "Network",
  "Нейросети": "AI",
  "Другое": "Other",
  "Приложение": "App",
  "Статус": "Status",
  "На аккаунте": "On account",
  "Нет на аккаунте": "Not on account",
  "Проверяем…": "Checking…",
  "Выгружено": "Offloaded",
  "Выгружено: на iPhone остались значок и данные, самого приложения нет":
    "Offloaded: the icon and data are on the iPhone, the app itself is not",
  "На iPhone": "On iPhone",
  "Оно в разделе «Скачанные приложения»": "It is in “Downloaded apps”",
  "Установить": "Install",
  "Скачает приложение и установит на iPhone": "Downloads the app and installs it on the iPhone",
  "Версии…": "Versions…",
  "Подключите iPhone, чтобы установить": "Connect the iPhone to install",
  "Установит файл из библиотеки, без нового скачивания": "Installs the library's file, with no new download",
  "Обновить на iPhone": "Update on iPhone",
  "Установлено": "Installed",
  "Версии приложения": "The app's versions",
  "Читаем версии у Apple…": "Reading the versions from Apple…",
  "Скачать и установить": "Download and install",
  "Заменить": "Replace",
  "Выбрать версию": "Choose a version",
  "Подобрать версию": "Find a version",
  "Подобрать": "Find",
  "Повторить": "Retry",
  "Kelvane найдёт самую новую версию, которая работает на этом iPhone, и заменит ею файл этого приложения в библиотеке. Продолжить?":
    "Kelvane will find the newest version that runs on this iPhone and replace this app's file in the library with it. Continue?",
  "Скачать": "Download",
  "Отменить скачивание": "Cancel download",
  "Войдите в Apple ID, и программа проверит, какие приложения есть на аккаунте.":
    "Sign in to your Apple ID and the program will check which apps the account has.",
  "Ничего не найдено. Приложения нет в списке? Скачайте его на вкладке «По ID или ссылке».":
    "Nothing found. App not in the list? Download it on the “By ID or link” tab.",
  "Загрузить список": "Load list",
  "Обновить список": "Refresh list",
  "Покупки, которые показывает Apple. Удалённых из App Store приложений здесь может не быть: они проверяются в «Популярных».":
    "Purchases as Apple shows them. Apps removed from the App Store may be missing here: they are checked in “Popular”.",
  "Не найдено. Удалённые из App Store приложения Apple здесь не показывает: смотрите «Популярные» или скачайте по ID.":
    "Not found. Apple does not show apps removed from the App Store here: see “Popular” or download by ID.",
  "Список пуст.": "The list is empty.",
  "Ссылка App Store или App ID": "App Store link or App ID",
  "564177498 или https://apps.apple.com/app/id564177498": "564177498 or https://apps.apple.com/app/id564177498",
  "ID — число после «id» в ссылке App Store.": "The ID is the number after “id” in an App Store link.",
  "Введите числовой ID (например, 564177498) или ссылку App Store вида …/id564177498.":
    "Enter a numeric ID (for example 564177498) or an App Store link like …/id564177498.",
  "Приложения с подключённого iPhone. Скачать можно те, что есть на вашем Apple ID: файл придёт от Apple.":
    "Apps on the connected iPhone. Those on your Apple ID can be downloaded: the file comes from Apple.",
  "Читаем список с iPhone…": "Reading the list from the iPhone…",
  "Подключите iPhone кабелем, и список появится сам.": "Connect the iPhone with a cable and the list appears by itself.",
  "Не найдено.": "Not found.",
  "Скопировать ID": "Copy ID",
  "Скопировано": "Copied",

  // Built-in catalog names with a usual English form
  "Авито": "Avito",
  "ВКонтакте": "VK",
  "VK Видео": "VK Video",
  "Тинькофф": "Tinkoff",
  "ВТБ-Онлайн": "VTB Online",
  "Лента": "Lenta",
});
