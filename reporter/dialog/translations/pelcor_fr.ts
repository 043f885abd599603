<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>Pelcor::CrashDialog</name>
    <message>
        <source>To report this problem: %1</source>
        <translation>Pour signaler ce problème : %1</translation>
    </message>
    <message>
        <source>&amp;Send report to %1&apos;s makers</source>
        <translation>&amp;Envoyer le rapport aux développeurs de %1</translation>
    </message>
    <message>
        <source>Send report to %1&apos;s makers</source>
        <translation>Envoyer le rapport aux développeurs de %1</translation>
    </message>
    <message>
        <source>What is sent</source>
        <translation>Contenu envoyé</translation>
    </message>
    <message>
        <source>Crash details</source>
        <translation>Détails du plantage</translation>
    </message>
    <message>
        <source>Show &amp;Details</source>
        <translation>Afficher les &amp;détails</translation>
    </message>
    <message>
        <source>Show details</source>
        <translation>Afficher les détails</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;Copier</translation>
    </message>
    <message>
        <source>Copy the report</source>
        <translation>Copier le rapport</translation>
    </message>
    <message>
        <source>&amp;Open Report Folder</source>
        <translation>&amp;Ouvrir le dossier des rapports</translation>
    </message>
    <message>
        <source>Open report folder</source>
        <translation>Ouvrir le dossier des rapports</translation>
    </message>
    <message>
        <source>Report &amp;Bug…</source>
        <translation>Signaler un &amp;bogue…</translation>
    </message>
    <message>
        <source>Report bug</source>
        <translation>Signaler un bogue</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
    </message>
    <message>
        <source>%1 could not be started: %2</source>
        <translation>Impossible de démarrer %1 : %2</translation>
    </message>
    <message>
        <source>No program could open %1.</source>
        <translation>Aucun programme n’a pu ouvrir %1.</translation>
    </message>
    <message>
        <source>The report is on the clipboard. Paste it before you close this window.</source>
        <translation>Le rapport est dans le presse-papiers. Collez-le avant de fermer cette fenêtre.</translation>
    </message>
    <message>
        <source>Hide &amp;Details</source>
        <translation>Masquer les &amp;détails</translation>
    </message>
    <message>
        <source>Hide details</source>
        <translation>Masquer les détails</translation>
    </message>
    <message>
        <source>Thread %1</source>
        <translation>Thread %1</translation>
    </message>
    <message>
        <source>(crashed)</source>
        <translation>(planté)</translation>
    </message>
    <message>
        <source>(no frames)</source>
        <translation>(aucune trame)</translation>
    </message>
    <message>
        <source>Signal: %1</source>
        <translation>Signal : %1</translation>
    </message>
    <message>
        <source>at %1</source>
        <translation>à %1</translation>
    </message>
    <message>
        <source>The application</source>
        <translation>L’application</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly</source>
        <translation>%1 s’est fermé de manière inattendue</translation>
    </message>
    <message>
        <source>It tried to use memory that it may not use.</source>
        <translation>Le programme a tenté d’utiliser de la mémoire à laquelle il n’a pas accès.</translation>
    </message>
    <message>
        <source>It tried to use memory that is no longer there, for example part of a file that has become shorter.</source>
        <translation>Le programme a tenté d’utiliser de la mémoire qui n’existe plus, par exemple une partie d’un fichier devenu plus court.</translation>
    </message>
    <message>
        <source>It tried to do a calculation that cannot be done, such as dividing by zero.</source>
        <translation>Le programme a tenté d’effectuer un calcul impossible, comme une division par zéro.</translation>
    </message>
    <message>
        <source>It tried to run an instruction that this computer cannot carry out.</source>
        <translation>Le programme a tenté d’exécuter une instruction que cet ordinateur ne peut pas exécuter.</translation>
    </message>
    <message>
        <source>It found a problem that it could not recover from, and stopped itself.</source>
        <translation>Le programme a rencontré un problème dont il n’a pas pu se remettre et s’est arrêté lui-même.</translation>
    </message>
    <message>
        <source>It was stopped by an error that it could not recover from.</source>
        <translation>Le programme a été arrêté par une erreur dont il n’a pas pu se remettre.</translation>
    </message>
    <message>
        <source>This happened on %1.</source>
        <translation>Cela s’est produit le %1.</translation>
    </message>
    <message>
        <source>A report was saved as %1.</source>
        <translation>Un rapport a été enregistré sous %1.</translation>
    </message>
    <message>
        <source>(version %1)</source>
        <translation>(version %1)</translation>
    </message>
    <message>
        <source>[The report goes on; all of it is in %1]</source>
        <translation>[Le rapport continue ; il se trouve en entier dans %1]</translation>
    </message>
    <message>
        <source>Incomplete: %1</source>
        <translation>Incomplet : %1</translation>
    </message>
    <message>
        <source>the program is no longer there</source>
        <translation>le programme n’est plus là</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly again</source>
        <translation>%1 s’est de nouveau fermé de manière inattendue</translation>
    </message>
    <message>
        <source>It was ended from outside, by another program or by someone at this computer.</source>
        <translation>Le programme a été arrêté de l’extérieur, par un autre programme ou par quelqu’un sur cet ordinateur.</translation>
    </message>
    <message>
        <source>It ran out of the memory set aside for its work in progress, most likely because part of it kept calling itself without end.</source>
        <translation>Le programme a épuisé la mémoire réservée à son travail en cours, très probablement parce qu’une partie de lui-même s’appelait sans fin.</translation>
    </message>
    <message>
        <source>Reason: %1</source>
        <translation>Cause : %1</translation>
    </message>
    <message>
        <source>The program&apos;s own last error message: %1</source>
        <translation>Dernier message d’erreur du programme lui-même : %1</translation>
    </message>
    <message>
        <source>It stopped itself because one of its own checks failed.</source>
        <translation>Le programme s’est arrêté lui-même parce qu’une de ses propres vérifications a échoué.</translation>
    </message>
    <message>
        <source>It found that its memory had been damaged, and stopped itself.</source>
        <translation>Le programme a constaté que sa mémoire avait été endommagée et s’est arrêté lui-même.</translation>
    </message>
    <message>
        <source>It found that the memory set aside for its work in progress had been overwritten, and stopped itself.</source>
        <translation>Le programme a constaté que la mémoire réservée à son travail en cours avait été écrasée et s’est arrêté lui-même.</translation>
    </message>
    <message>
        <source>It found that it was about to write past the end of a piece of its memory, and stopped itself.</source>
        <translation>Le programme a constaté qu’il était sur le point d’écrire au-delà de la fin d’une partie de sa mémoire et s’est arrêté lui-même.</translation>
    </message>
    <message>
        <source>It ran into an error that it did not handle.</source>
        <translation>Le programme a rencontré une erreur qu’il n’a pas traitée.</translation>
    </message>
    <message>
        <source>It reported an error that it could not go on after, and stopped itself.</source>
        <translation>Le programme a signalé une erreur après laquelle il ne pouvait pas continuer et s’est arrêté lui-même.</translation>
    </message>
    <message>
        <source>It stopped itself and left a message saying why.</source>
        <translation>Le programme s’est arrêté lui-même en laissant un message qui en donne la raison.</translation>
    </message>
    <message>
        <source>It had reported an error before it closed.</source>
        <translation>Le programme avait signalé une erreur avant de se fermer.</translation>
    </message>
    <message>
        <source>Looking up names… %1 of %2</source>
        <translation>Recherche des noms… %1 sur %2</translation>
    </message>
    <message>
        <source>Looking up names…</source>
        <translation>Recherche des noms…</translation>
    </message>
    <message>
        <source>&amp;What Is Sent</source>
        <translation>&amp;Voir le contenu envoyé</translation>
    </message>
    <message>
        <source>Show the &amp;Exact Data</source>
        <translation>Afficher les données &amp;exactes</translation>
    </message>
    <message>
        <source>Show the exact data</source>
        <translation>Afficher les données exactes</translation>
    </message>
    <message>
        <source>The exact data</source>
        <translation>Les données exactes</translation>
    </message>
    <message>
        <source>&amp;Reopen %1</source>
        <translation>&amp;Rouvrir %1</translation>
    </message>
    <message>
        <source>Reopen %1</source>
        <translation>Rouvrir %1</translation>
    </message>
    <message>
        <source>Hide &amp;What Is Sent</source>
        <translation>Masquer le contenu en&amp;voyé</translation>
    </message>
    <message>
        <source>Hide what is sent</source>
        <translation>Masquer le contenu envoyé</translation>
    </message>
    <message>
        <source>Hide the &amp;Exact Data</source>
        <translation>Masquer les données &amp;exactes</translation>
    </message>
    <message>
        <source>Hide the exact data</source>
        <translation>Masquer les données exactes</translation>
    </message>
    <message>
        <source>%1 tried to save your unsaved work.</source>
        <translation>%1 a essayé d’enregistrer votre travail non enregistré.</translation>
    </message>
    <message>
        <source>If you send the report, %1&apos;s makers receive:</source>
        <translation>Si vous envoyez le rapport, les développeurs de %1 reçoivent :</translation>
    </message>
    <message>
        <source>The name and version of %1</source>
        <translation>Le nom et la version de %1</translation>
    </message>
    <message>
        <source>The system: the versions of Linux, its distribution and Qt, and the kind of processor</source>
        <translation>Le système : les versions de Linux, de sa distribution et de Qt, et le type de processeur</translation>
    </message>
    <message>
        <source>When it closed, and the error that closed it</source>
        <translation>Quand il s’est fermé, et l’erreur qui l’a fermé</translation>
    </message>
    <message>
        <source>What %1 said about the error, such as its last error message</source>
        <translation>Ce que %1 a indiqué sur l’erreur, comme son dernier message d’erreur</translation>
    </message>
    <message>
        <source>The backtraces of its threads: the functions each one was in, and where the program&apos;s files and libraries are installed</source>
        <translation>Les traces d’appels de ses threads : les fonctions où se trouvait chacun, et l’emplacement des fichiers et bibliothèques du programme</translation>
    </message>
    <message>
        <source>The last messages %1 wrote before it closed</source>
        <translation>Les derniers messages écrits par %1 avant sa fermeture</translation>
    </message>
    <message>
        <source>Never sent: the contents of your files, the command line %1 was started with, or its environment.</source>
        <translation>Jamais envoyés : le contenu de vos fichiers, la ligne de commande avec laquelle %1 a été lancé, ni son environnement.</translation>
    </message>
</context>
</TS>
