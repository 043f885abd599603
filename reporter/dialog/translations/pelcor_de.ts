<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>Pelcor::CrashDialog</name>
    <message>
        <source>To report this problem: %1</source>
        <translation>Um dieses Problem zu melden: %1</translation>
    </message>
    <message>
        <source>&amp;Send report to %1&apos;s makers</source>
        <translation>Bericht an die Entwickler von %1 &amp;senden</translation>
    </message>
    <message>
        <source>Send report to %1&apos;s makers</source>
        <translation>Bericht an die Entwickler von %1 senden</translation>
    </message>
    <message>
        <source>What is sent</source>
        <translation>Was gesendet wird</translation>
    </message>
    <message>
        <source>Crash details</source>
        <translation>Absturzdetails</translation>
    </message>
    <message>
        <source>Show &amp;Details</source>
        <translation>&amp;Details anzeigen</translation>
    </message>
    <message>
        <source>Show details</source>
        <translation>Details anzeigen</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;Kopieren</translation>
    </message>
    <message>
        <source>Copy the report</source>
        <translation>Bericht kopieren</translation>
    </message>
    <message>
        <source>&amp;Open Report Folder</source>
        <translation>Berichts&amp;ordner öffnen</translation>
    </message>
    <message>
        <source>Open report folder</source>
        <translation>Berichtsordner öffnen</translation>
    </message>
    <message>
        <source>Report &amp;Bug…</source>
        <translation>&amp;Fehler melden…</translation>
    </message>
    <message>
        <source>Report bug</source>
        <translation>Fehler melden</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>%1 could not be started: %2</source>
        <translation>%1 konnte nicht gestartet werden: %2</translation>
    </message>
    <message>
        <source>No program could open %1.</source>
        <translation>Kein Programm konnte %1 öffnen.</translation>
    </message>
    <message>
        <source>The report is on the clipboard. Paste it before you close this window.</source>
        <translation>Der Bericht ist in der Zwischenablage. Fügen Sie ihn ein, bevor Sie dieses Fenster schließen.</translation>
    </message>
    <message>
        <source>Hide &amp;Details</source>
        <translation>&amp;Details ausblenden</translation>
    </message>
    <message>
        <source>Hide details</source>
        <translation>Details ausblenden</translation>
    </message>
    <message>
        <source>Thread %1</source>
        <translation>Thread %1</translation>
    </message>
    <message>
        <source>(crashed)</source>
        <translation>(abgestürzt)</translation>
    </message>
    <message>
        <source>(no frames)</source>
        <translation>(keine Frames)</translation>
    </message>
    <message>
        <source>Signal: %1</source>
        <translation>Signal: %1</translation>
    </message>
    <message>
        <source>at %1</source>
        <translation>bei %1</translation>
    </message>
    <message>
        <source>The application</source>
        <translation>Die Anwendung</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly</source>
        <translation>%1 wurde unerwartet beendet</translation>
    </message>
    <message>
        <source>It tried to use memory that it may not use.</source>
        <translation>Das Programm hat versucht, auf Speicher zuzugreifen, den es nicht verwenden darf.</translation>
    </message>
    <message>
        <source>It tried to use memory that is no longer there, for example part of a file that has become shorter.</source>
        <translation>Das Programm hat versucht, Speicher zu verwenden, den es nicht mehr gibt, zum Beispiel einen Teil einer Datei, die kürzer geworden ist.</translation>
    </message>
    <message>
        <source>It tried to do a calculation that cannot be done, such as dividing by zero.</source>
        <translation>Das Programm hat versucht, eine Rechnung auszuführen, die nicht möglich ist, etwa eine Division durch null.</translation>
    </message>
    <message>
        <source>It tried to run an instruction that this computer cannot carry out.</source>
        <translation>Das Programm hat versucht, einen Befehl auszuführen, den dieser Computer nicht ausführen kann.</translation>
    </message>
    <message>
        <source>It found a problem that it could not recover from, and stopped itself.</source>
        <translation>Das Programm hat ein Problem festgestellt, das es nicht beheben konnte, und sich selbst beendet.</translation>
    </message>
    <message>
        <source>It was stopped by an error that it could not recover from.</source>
        <translation>Das Programm wurde durch einen Fehler beendet, den es nicht beheben konnte.</translation>
    </message>
    <message>
        <source>This happened on %1.</source>
        <translation>Das geschah am %1.</translation>
    </message>
    <message>
        <source>A report was saved as %1.</source>
        <translation>Ein Bericht wurde unter %1 gespeichert.</translation>
    </message>
    <message>
        <source>(version %1)</source>
        <translation>(Version %1)</translation>
    </message>
    <message>
        <source>[The report goes on; all of it is in %1]</source>
        <translation>[Der Bericht geht weiter; vollständig steht er in %1]</translation>
    </message>
    <message>
        <source>Incomplete: %1</source>
        <translation>Unvollständig: %1</translation>
    </message>
    <message>
        <source>the program is no longer there</source>
        <translation>das Programm ist nicht mehr vorhanden</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly again</source>
        <translation>%1 wurde erneut unerwartet beendet</translation>
    </message>
    <message>
        <source>It was ended from outside, by another program or by someone at this computer.</source>
        <translation>Das Programm wurde von außen beendet, von einem anderen Programm oder von jemandem an diesem Computer.</translation>
    </message>
    <message>
        <source>It ran out of the memory set aside for its work in progress, most likely because part of it kept calling itself without end.</source>
        <translation>Das Programm hat den Speicher aufgebraucht, der für seine laufende Arbeit vorgesehen ist, vermutlich weil sich ein Teil davon ohne Ende selbst aufgerufen hat.</translation>
    </message>
    <message>
        <source>Reason: %1</source>
        <translation>Ursache: %1</translation>
    </message>
    <message>
        <source>The program&apos;s own last error message: %1</source>
        <translation>Letzte eigene Fehlermeldung des Programms: %1</translation>
    </message>
    <message>
        <source>It stopped itself because one of its own checks failed.</source>
        <translation>Das Programm hat sich selbst beendet, weil eine seiner eigenen Prüfungen fehlgeschlagen ist.</translation>
    </message>
    <message>
        <source>It found that its memory had been damaged, and stopped itself.</source>
        <translation>Das Programm hat festgestellt, dass sein Speicher beschädigt wurde, und sich selbst beendet.</translation>
    </message>
    <message>
        <source>It found that the memory set aside for its work in progress had been overwritten, and stopped itself.</source>
        <translation>Das Programm hat festgestellt, dass der Speicher für seine laufende Arbeit überschrieben wurde, und sich selbst beendet.</translation>
    </message>
    <message>
        <source>It found that it was about to write past the end of a piece of its memory, and stopped itself.</source>
        <translation>Das Programm hat festgestellt, dass es im Begriff war, über das Ende eines seiner Speicherbereiche hinaus zu schreiben, und sich selbst beendet.</translation>
    </message>
    <message>
        <source>It ran into an error that it did not handle.</source>
        <translation>Das Programm ist auf einen Fehler gestoßen, den es nicht behandelt hat.</translation>
    </message>
    <message>
        <source>It reported an error that it could not go on after, and stopped itself.</source>
        <translation>Das Programm hat einen Fehler gemeldet, nach dem es nicht weiterarbeiten konnte, und sich selbst beendet.</translation>
    </message>
    <message>
        <source>It stopped itself and left a message saying why.</source>
        <translation>Das Programm hat sich selbst beendet und eine Meldung mit dem Grund hinterlassen.</translation>
    </message>
    <message>
        <source>It had reported an error before it closed.</source>
        <translation>Das Programm hatte einen Fehler gemeldet, bevor es beendet wurde.</translation>
    </message>
    <message>
        <source>Looking up names… %1 of %2</source>
        <translation>Namen werden nachgeschlagen… %1 von %2</translation>
    </message>
    <message>
        <source>Looking up names…</source>
        <translation>Namen werden nachgeschlagen…</translation>
    </message>
    <message>
        <source>&amp;What Is Sent</source>
        <translation>&amp;Was gesendet wird</translation>
    </message>
    <message>
        <source>Show the &amp;Exact Data</source>
        <translation>&amp;Genaue Daten anzeigen</translation>
    </message>
    <message>
        <source>Show the exact data</source>
        <translation>Genaue Daten anzeigen</translation>
    </message>
    <message>
        <source>The exact data</source>
        <translation>Die genauen Daten</translation>
    </message>
    <message>
        <source>&amp;Reopen %1</source>
        <translation>%1 &amp;erneut öffnen</translation>
    </message>
    <message>
        <source>Reopen %1</source>
        <translation>%1 erneut öffnen</translation>
    </message>
    <message>
        <source>Hide &amp;What Is Sent</source>
        <translation>&amp;Was gesendet wird ausblenden</translation>
    </message>
    <message>
        <source>Hide what is sent</source>
        <translation>Was gesendet wird ausblenden</translation>
    </message>
    <message>
        <source>Hide the &amp;Exact Data</source>
        <translation>&amp;Genaue Daten ausblenden</translation>
    </message>
    <message>
        <source>Hide the exact data</source>
        <translation>Genaue Daten ausblenden</translation>
    </message>
    <message>
        <source>%1 tried to save your unsaved work.</source>
        <translation>%1 hat versucht, Ihre ungesicherte Arbeit zu speichern.</translation>
    </message>
    <message>
        <source>If you send the report, %1&apos;s makers receive:</source>
        <translation>Wenn Sie den Bericht senden, erhalten die Entwickler von %1:</translation>
    </message>
    <message>
        <source>The name and version of %1</source>
        <translation>Name und Version von %1</translation>
    </message>
    <message>
        <source>The system: the versions of Linux, its distribution and Qt, and the kind of processor</source>
        <translation>Das System: die Versionen von Linux, der Distribution und Qt sowie die Art des Prozessors</translation>
    </message>
    <message>
        <source>When it closed, and the error that closed it</source>
        <translation>Wann es beendet wurde und durch welchen Fehler</translation>
    </message>
    <message>
        <source>What %1 said about the error, such as its last error message</source>
        <translation>Was %1 über den Fehler mitgeteilt hat, etwa seine letzte Fehlermeldung</translation>
    </message>
    <message>
        <source>The backtraces of its threads: the functions each one was in, and where the program&apos;s files and libraries are installed</source>
        <translation>Die Aufrufstapel seiner Threads: die Funktionen, in denen sich jeder befand, und wo die Dateien und Bibliotheken des Programms installiert sind</translation>
    </message>
    <message>
        <source>The last messages %1 wrote before it closed</source>
        <translation>Die letzten Meldungen, die %1 vor dem Beenden ausgegeben hat</translation>
    </message>
    <message>
        <source>Never sent: the contents of your files, the command line %1 was started with, or its environment.</source>
        <translation>Nie gesendet werden: der Inhalt Ihrer Dateien, die Befehlszeile, mit der %1 gestartet wurde, und seine Umgebung.</translation>
    </message>
</context>
</TS>
