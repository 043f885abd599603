<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>Pelcor::CrashDialog</name>
    <message>
        <source>To report this problem: %1</source>
        <translation>Para relatar este problema: %1</translation>
    </message>
    <message>
        <source>&amp;Send report to %1&apos;s makers</source>
        <translation>&amp;Enviar o relatório aos desenvolvedores de %1</translation>
    </message>
    <message>
        <source>Send report to %1&apos;s makers</source>
        <translation>Enviar o relatório aos desenvolvedores de %1</translation>
    </message>
    <message>
        <source>What is sent</source>
        <translation>O que é enviado</translation>
    </message>
    <message>
        <source>Crash details</source>
        <translation>Detalhes da falha</translation>
    </message>
    <message>
        <source>Show &amp;Details</source>
        <translation>Mostrar &amp;detalhes</translation>
    </message>
    <message>
        <source>Show details</source>
        <translation>Mostrar detalhes</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;Copiar</translation>
    </message>
    <message>
        <source>Copy the report</source>
        <translation>Copiar o relatório</translation>
    </message>
    <message>
        <source>&amp;Open Report Folder</source>
        <translation>&amp;Abrir a pasta de relatórios</translation>
    </message>
    <message>
        <source>Open report folder</source>
        <translation>Abrir a pasta de relatórios</translation>
    </message>
    <message>
        <source>Report &amp;Bug…</source>
        <translation>Re&amp;latar um erro…</translation>
    </message>
    <message>
        <source>Report bug</source>
        <translation>Relatar um erro</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fechar</translation>
    </message>
    <message>
        <source>%1 could not be started: %2</source>
        <translation>Não foi possível iniciar %1: %2</translation>
    </message>
    <message>
        <source>No program could open %1.</source>
        <translation>Nenhum programa conseguiu abrir %1.</translation>
    </message>
    <message>
        <source>The report is on the clipboard. Paste it before you close this window.</source>
        <translation>O relatório está na área de transferência. Cole-o antes de fechar esta janela.</translation>
    </message>
    <message>
        <source>Hide &amp;Details</source>
        <translation>Ocultar &amp;detalhes</translation>
    </message>
    <message>
        <source>Hide details</source>
        <translation>Ocultar detalhes</translation>
    </message>
    <message>
        <source>Thread %1</source>
        <translation>Thread %1</translation>
    </message>
    <message>
        <source>(crashed)</source>
        <translation>(falhou)</translation>
    </message>
    <message>
        <source>(no frames)</source>
        <translation>(sem quadros)</translation>
    </message>
    <message>
        <source>Signal: %1</source>
        <translation>Sinal: %1</translation>
    </message>
    <message>
        <source>at %1</source>
        <translation>em %1</translation>
    </message>
    <message>
        <source>The application</source>
        <translation>O aplicativo</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly</source>
        <translation>%1 foi fechado inesperadamente</translation>
    </message>
    <message>
        <source>It tried to use memory that it may not use.</source>
        <translation>O programa tentou usar uma memória que não pode usar.</translation>
    </message>
    <message>
        <source>It tried to use memory that is no longer there, for example part of a file that has become shorter.</source>
        <translation>O programa tentou usar uma memória que não existe mais, por exemplo parte de um arquivo que ficou menor.</translation>
    </message>
    <message>
        <source>It tried to do a calculation that cannot be done, such as dividing by zero.</source>
        <translation>O programa tentou fazer um cálculo impossível, como dividir por zero.</translation>
    </message>
    <message>
        <source>It tried to run an instruction that this computer cannot carry out.</source>
        <translation>O programa tentou executar uma instrução que este computador não consegue realizar.</translation>
    </message>
    <message>
        <source>It found a problem that it could not recover from, and stopped itself.</source>
        <translation>O programa encontrou um problema do qual não conseguiu se recuperar e parou por conta própria.</translation>
    </message>
    <message>
        <source>It was stopped by an error that it could not recover from.</source>
        <translation>O programa foi interrompido por um erro do qual não conseguiu se recuperar.</translation>
    </message>
    <message>
        <source>This happened on %1.</source>
        <translation>Isso aconteceu em %1.</translation>
    </message>
    <message>
        <source>A report was saved as %1.</source>
        <translation>Um relatório foi salvo como %1.</translation>
    </message>
    <message>
        <source>(version %1)</source>
        <translation>(versão %1)</translation>
    </message>
    <message>
        <source>[The report goes on; all of it is in %1]</source>
        <translation>[O relatório continua; ele está completo em %1]</translation>
    </message>
    <message>
        <source>Incomplete: %1</source>
        <translation>Incompleto: %1</translation>
    </message>
    <message>
        <source>the program is no longer there</source>
        <translation>o programa não está mais lá</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly again</source>
        <translation>%1 foi fechado inesperadamente de novo</translation>
    </message>
    <message>
        <source>It was ended from outside, by another program or by someone at this computer.</source>
        <translation>O programa foi encerrado de fora, por outro programa ou por alguém neste computador.</translation>
    </message>
    <message>
        <source>It ran out of the memory set aside for its work in progress, most likely because part of it kept calling itself without end.</source>
        <translation>O programa esgotou a memória reservada para o trabalho em andamento, provavelmente porque uma parte dele chamava a si mesma sem parar.</translation>
    </message>
    <message>
        <source>Reason: %1</source>
        <translation>Motivo: %1</translation>
    </message>
    <message>
        <source>The program&apos;s own last error message: %1</source>
        <translation>Última mensagem de erro do próprio programa: %1</translation>
    </message>
    <message>
        <source>It stopped itself because one of its own checks failed.</source>
        <translation>O programa parou por conta própria porque uma de suas próprias verificações falhou.</translation>
    </message>
    <message>
        <source>It found that its memory had been damaged, and stopped itself.</source>
        <translation>O programa detectou que sua memória havia sido danificada e parou por conta própria.</translation>
    </message>
    <message>
        <source>It found that the memory set aside for its work in progress had been overwritten, and stopped itself.</source>
        <translation>O programa detectou que a memória reservada para o trabalho em andamento havia sido sobrescrita e parou por conta própria.</translation>
    </message>
    <message>
        <source>It found that it was about to write past the end of a piece of its memory, and stopped itself.</source>
        <translation>O programa detectou que estava prestes a escrever além do fim de uma parte de sua memória e parou por conta própria.</translation>
    </message>
    <message>
        <source>It ran into an error that it did not handle.</source>
        <translation>O programa encontrou um erro que não tratou.</translation>
    </message>
    <message>
        <source>It reported an error that it could not go on after, and stopped itself.</source>
        <translation>O programa informou um erro depois do qual não podia continuar e parou por conta própria.</translation>
    </message>
    <message>
        <source>It stopped itself and left a message saying why.</source>
        <translation>O programa parou por conta própria e deixou uma mensagem dizendo o motivo.</translation>
    </message>
    <message>
        <source>It had reported an error before it closed.</source>
        <translation>O programa havia informado um erro antes de fechar.</translation>
    </message>
    <message>
        <source>Looking up names… %1 of %2</source>
        <translation>Procurando nomes… %1 de %2</translation>
    </message>
    <message>
        <source>Looking up names…</source>
        <translation>Procurando nomes…</translation>
    </message>
    <message>
        <source>&amp;What Is Sent</source>
        <translation>O &amp;que é enviado</translation>
    </message>
    <message>
        <source>Show the &amp;Exact Data</source>
        <translation>Mostrar os dados &amp;exatos</translation>
    </message>
    <message>
        <source>Show the exact data</source>
        <translation>Mostrar os dados exatos</translation>
    </message>
    <message>
        <source>The exact data</source>
        <translation>Os dados exatos</translation>
    </message>
    <message>
        <source>&amp;Reopen %1</source>
        <translation>&amp;Reabrir %1</translation>
    </message>
    <message>
        <source>Reopen %1</source>
        <translation>Reabrir %1</translation>
    </message>
    <message>
        <source>Hide &amp;What Is Sent</source>
        <translation>Ocultar o &amp;que é enviado</translation>
    </message>
    <message>
        <source>Hide what is sent</source>
        <translation>Ocultar o que é enviado</translation>
    </message>
    <message>
        <source>Hide the &amp;Exact Data</source>
        <translation>Ocultar os dados &amp;exatos</translation>
    </message>
    <message>
        <source>Hide the exact data</source>
        <translation>Ocultar os dados exatos</translation>
    </message>
    <message>
        <source>%1 tried to save your unsaved work.</source>
        <translation>%1 tentou salvar o seu trabalho não salvo.</translation>
    </message>
    <message>
        <source>If you send the report, %1&apos;s makers receive:</source>
        <translation>Se você enviar o relatório, os desenvolvedores de %1 recebem:</translation>
    </message>
    <message>
        <source>The name and version of %1</source>
        <translation>O nome e a versão de %1</translation>
    </message>
    <message>
        <source>The system: the versions of Linux, its distribution and Qt, and the kind of processor</source>
        <translation>O sistema: as versões do Linux, da sua distribuição e do Qt, e o tipo de processador</translation>
    </message>
    <message>
        <source>When it closed, and the error that closed it</source>
        <translation>Quando foi fechado e o erro que o fechou</translation>
    </message>
    <message>
        <source>What %1 said about the error, such as its last error message</source>
        <translation>O que %1 informou sobre o erro, como sua última mensagem de erro</translation>
    </message>
    <message>
        <source>The backtraces of its threads: the functions each one was in, and where the program&apos;s files and libraries are installed</source>
        <translation>Os rastreamentos das suas threads: as funções em que cada uma estava e onde os arquivos e bibliotecas do programa estão instalados</translation>
    </message>
    <message>
        <source>The last messages %1 wrote before it closed</source>
        <translation>As últimas mensagens que %1 escreveu antes de fechar</translation>
    </message>
    <message>
        <source>Never sent: the contents of your files, the command line %1 was started with, or its environment.</source>
        <translation>Nunca são enviados: o conteúdo dos seus arquivos, a linha de comando com que %1 foi iniciado nem o seu ambiente.</translation>
    </message>
</context>
</TS>
