<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru">
<context>
    <name>Pelcor::CrashDialog</name>
    <message>
        <source>To report this problem: %1</source>
        <translation>Чтобы сообщить об этой проблеме: %1</translation>
    </message>
    <message>
        <source>&amp;Send report to %1&apos;s makers</source>
        <translation>&amp;Отправить отчёт разработчикам %1</translation>
    </message>
    <message>
        <source>Send report to %1&apos;s makers</source>
        <translation>Отправить отчёт разработчикам %1</translation>
    </message>
    <message>
        <source>What is sent</source>
        <translation>Что будет отправлено</translation>
    </message>
    <message>
        <source>Crash details</source>
        <translation>Подробности сбоя</translation>
    </message>
    <message>
        <source>Show &amp;Details</source>
        <translation>Показать &amp;подробности</translation>
    </message>
    <message>
        <source>Show details</source>
        <translation>Показать подробности</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;Копировать</translation>
    </message>
    <message>
        <source>Copy the report</source>
        <translation>Копировать отчёт</translation>
    </message>
    <message>
        <source>&amp;Open Report Folder</source>
        <translation>Открыть п&amp;апку отчётов</translation>
    </message>
    <message>
        <source>Open report folder</source>
        <translation>Открыть папку отчётов</translation>
    </message>
    <message>
        <source>Report &amp;Bug…</source>
        <translation>Сообщить об о&amp;шибке…</translation>
    </message>
    <message>
        <source>Report bug</source>
        <translation>Сообщить об ошибке</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Закрыть</translation>
    </message>
    <message>
        <source>%1 could not be started: %2</source>
        <translation>Не удалось запустить %1: %2</translation>
    </message>
    <message>
        <source>No program could open %1.</source>
        <translation>Ни одна программа не смогла открыть %1.</translation>
    </message>
    <message>
        <source>The report is on the clipboard. Paste it before you close this window.</source>
        <translation>Отчёт скопирован в буфер обмена. Вставьте его, прежде чем закрыть это окно.</translation>
    </message>
    <message>
        <source>Hide &amp;Details</source>
        <translation>Скрыть &amp;подробности</translation>
    </message>
    <message>
        <source>Hide details</source>
        <translation>Скрыть подробности</translation>
    </message>
    <message>
        <source>Thread %1</source>
        <translation>Поток %1</translation>
    </message>
    <message>
        <source>(crashed)</source>
        <translation>(сбой)</translation>
    </message>
    <message>
        <source>(no frames)</source>
        <translation>(нет кадров)</translation>
    </message>
    <message>
        <source>Signal: %1</source>
        <translation>Сигнал: %1</translation>
    </message>
    <message>
        <source>at %1</source>
        <translation>по адресу %1</translation>
    </message>
    <message>
        <source>The application</source>
        <translation>Приложение</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly</source>
        <translation>%1 — работа неожиданно завершена</translation>
    </message>
    <message>
        <source>It tried to use memory that it may not use.</source>
        <translation>Программа попыталась обратиться к памяти, к которой у неё нет доступа.</translation>
    </message>
    <message>
        <source>It tried to use memory that is no longer there, for example part of a file that has become shorter.</source>
        <translation>Программа попыталась обратиться к памяти, которой больше нет, например к части файла, который стал короче.</translation>
    </message>
    <message>
        <source>It tried to do a calculation that cannot be done, such as dividing by zero.</source>
        <translation>Программа попыталась выполнить невозможное вычисление, например деление на ноль.</translation>
    </message>
    <message>
        <source>It tried to run an instruction that this computer cannot carry out.</source>
        <translation>Программа попыталась выполнить команду, которую этот компьютер выполнить не может.</translation>
    </message>
    <message>
        <source>It found a problem that it could not recover from, and stopped itself.</source>
        <translation>Программа обнаружила неустранимую проблему и остановила себя.</translation>
    </message>
    <message>
        <source>It was stopped by an error that it could not recover from.</source>
        <translation>Программа была остановлена неустранимой ошибкой.</translation>
    </message>
    <message>
        <source>This happened on %1.</source>
        <translation>Это произошло %1.</translation>
    </message>
    <message>
        <source>A report was saved as %1.</source>
        <translation>Отчёт сохранён в файле %1.</translation>
    </message>
    <message>
        <source>(version %1)</source>
        <translation>(версия %1)</translation>
    </message>
    <message>
        <source>[The report goes on; all of it is in %1]</source>
        <translation>[Отчёт продолжается; полностью он находится в %1]</translation>
    </message>
    <message>
        <source>Incomplete: %1</source>
        <translation>Неполный: %1</translation>
    </message>
    <message>
        <source>the program is no longer there</source>
        <translation>программы больше нет</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly again</source>
        <translation>%1 — работа снова неожиданно завершена</translation>
    </message>
    <message>
        <source>It was ended from outside, by another program or by someone at this computer.</source>
        <translation>Программа была завершена извне — другой программой или кем-то за этим компьютером.</translation>
    </message>
    <message>
        <source>It ran out of the memory set aside for its work in progress, most likely because part of it kept calling itself without end.</source>
        <translation>Программа израсходовала память, отведённую для текущей работы, — скорее всего, потому что одна её часть бесконечно вызывала саму себя.</translation>
    </message>
    <message>
        <source>Reason: %1</source>
        <translation>Причина: %1</translation>
    </message>
    <message>
        <source>The program&apos;s own last error message: %1</source>
        <translation>Последнее сообщение об ошибке от самой программы: %1</translation>
    </message>
    <message>
        <source>It stopped itself because one of its own checks failed.</source>
        <translation>Программа остановила себя, потому что не прошла одна из её собственных проверок.</translation>
    </message>
    <message>
        <source>It found that its memory had been damaged, and stopped itself.</source>
        <translation>Программа обнаружила, что её память повреждена, и остановила себя.</translation>
    </message>
    <message>
        <source>It found that the memory set aside for its work in progress had been overwritten, and stopped itself.</source>
        <translation>Программа обнаружила, что память, отведённая для текущей работы, была перезаписана, и остановила себя.</translation>
    </message>
    <message>
        <source>It found that it was about to write past the end of a piece of its memory, and stopped itself.</source>
        <translation>Программа обнаружила, что вот-вот запишет данные за конец одного из участков своей памяти, и остановила себя.</translation>
    </message>
    <message>
        <source>It ran into an error that it did not handle.</source>
        <translation>Программа столкнулась с ошибкой, которую не обработала.</translation>
    </message>
    <message>
        <source>It reported an error that it could not go on after, and stopped itself.</source>
        <translation>Программа сообщила об ошибке, после которой не могла продолжать работу, и остановила себя.</translation>
    </message>
    <message>
        <source>It stopped itself and left a message saying why.</source>
        <translation>Программа остановила себя и оставила сообщение о причине.</translation>
    </message>
    <message>
        <source>It had reported an error before it closed.</source>
        <translation>Перед закрытием программа сообщила об ошибке.</translation>
    </message>
    <message>
        <source>Looking up names… %1 of %2</source>
        <translation>Поиск имён… %1 из %2</translation>
    </message>
    <message>
        <source>Looking up names…</source>
        <translation>Поиск имён…</translation>
    </message>
    <message>
        <source>&amp;What Is Sent</source>
        <translation>&amp;Что будет отправлено</translation>
    </message>
    <message>
        <source>Show the &amp;Exact Data</source>
        <translation>Показать &amp;точные данные</translation>
    </message>
    <message>
        <source>Show the exact data</source>
        <translation>Показать точные данные</translation>
    </message>
    <message>
        <source>The exact data</source>
        <translation>Точные данные</translation>
    </message>
    <message>
        <source>&amp;Reopen %1</source>
        <translation>&amp;Снова открыть %1</translation>
    </message>
    <message>
        <source>Reopen %1</source>
        <translation>Снова открыть %1</translation>
    </message>
    <message>
        <source>Hide &amp;What Is Sent</source>
        <translation>Скрыть, &amp;что будет отправлено</translation>
    </message>
    <message>
        <source>Hide what is sent</source>
        <translation>Скрыть, что будет отправлено</translation>
    </message>
    <message>
        <source>Hide the &amp;Exact Data</source>
        <translation>Скрыть &amp;точные данные</translation>
    </message>
    <message>
        <source>Hide the exact data</source>
        <translation>Скрыть точные данные</translation>
    </message>
    <message>
        <source>%1 tried to save your unsaved work.</source>
        <translation>Программа %1 попыталась сохранить вашу несохранённую работу.</translation>
    </message>
    <message>
        <source>If you send the report, %1&apos;s makers receive:</source>
        <translation>Если вы отправите отчёт, разработчики %1 получат:</translation>
    </message>
    <message>
        <source>The name and version of %1</source>
        <translation>Название и версия %1</translation>
    </message>
    <message>
        <source>The system: the versions of Linux, its distribution and Qt, and the kind of processor</source>
        <translation>Система: версии Linux, его дистрибутива и Qt, а также тип процессора</translation>
    </message>
    <message>
        <source>When it closed, and the error that closed it</source>
        <translation>Когда программа закрылась и из-за какой ошибки</translation>
    </message>
    <message>
        <source>What %1 said about the error, such as its last error message</source>
        <translation>Что программа %1 сообщила об ошибке, например её последнее сообщение об ошибке</translation>
    </message>
    <message>
        <source>The backtraces of its threads: the functions each one was in, and where the program&apos;s files and libraries are installed</source>
        <translation>Трассировки стека его потоков: функции, в которых находился каждый из них, и где установлены файлы и библиотеки программы</translation>
    </message>
    <message>
        <source>The last messages %1 wrote before it closed</source>
        <translation>Последние сообщения программы %1 перед закрытием</translation>
    </message>
    <message>
        <source>Never sent: the contents of your files, the command line %1 was started with, or its environment.</source>
        <translation>Никогда не отправляются: содержимое ваших файлов, командная строка, с которой была запущена программа %1, и её окружение.</translation>
    </message>
</context>
</TS>
