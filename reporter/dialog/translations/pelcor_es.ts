<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es">
<context>
    <name>Pelcor::CrashDialog</name>
    <message>
        <source>To report this problem: %1</source>
        <translation>Para informar de este problema: %1</translation>
    </message>
    <message>
        <source>&amp;Send report to %1&apos;s makers</source>
        <translation>&amp;Enviar el informe a los desarrolladores de %1</translation>
    </message>
    <message>
        <source>Send report to %1&apos;s makers</source>
        <translation>Enviar el informe a los desarrolladores de %1</translation>
    </message>
    <message>
        <source>What is sent</source>
        <translation>Qué se envía</translation>
    </message>
    <message>
        <source>Crash details</source>
        <translation>Detalles del fallo</translation>
    </message>
    <message>
        <source>Show &amp;Details</source>
        <translation>Mostrar &amp;detalles</translation>
    </message>
    <message>
        <source>Show details</source>
        <translation>Mostrar detalles</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;Copiar</translation>
    </message>
    <message>
        <source>Copy the report</source>
        <translation>Copiar el informe</translation>
    </message>
    <message>
        <source>&amp;Open Report Folder</source>
        <translation>&amp;Abrir la carpeta de informes</translation>
    </message>
    <message>
        <source>Open report folder</source>
        <translation>Abrir la carpeta de informes</translation>
    </message>
    <message>
        <source>Report &amp;Bug…</source>
        <translation>&amp;Informar de un error…</translation>
    </message>
    <message>
        <source>Report bug</source>
        <translation>Informar de un error</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Cerrar</translation>
    </message>
    <message>
        <source>%1 could not be started: %2</source>
        <translation>No se pudo iniciar %1: %2</translation>
    </message>
    <message>
        <source>No program could open %1.</source>
        <translation>Ningún programa pudo abrir %1.</translation>
    </message>
    <message>
        <source>The report is on the clipboard. Paste it before you close this window.</source>
        <translation>El informe está en el portapapeles. Péguelo antes de cerrar esta ventana.</translation>
    </message>
    <message>
        <source>Hide &amp;Details</source>
        <translation>Ocultar &amp;detalles</translation>
    </message>
    <message>
        <source>Hide details</source>
        <translation>Ocultar detalles</translation>
    </message>
    <message>
        <source>Thread %1</source>
        <translation>Hilo %1</translation>
    </message>
    <message>
        <source>(crashed)</source>
        <translation>(falló)</translation>
    </message>
    <message>
        <source>(no frames)</source>
        <translation>(sin marcos)</translation>
    </message>
    <message>
        <source>Signal: %1</source>
        <translation>Señal: %1</translation>
    </message>
    <message>
        <source>at %1</source>
        <translation>en %1</translation>
    </message>
    <message>
        <source>The application</source>
        <translation>La aplicación</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly</source>
        <translation>%1 se cerró inesperadamente</translation>
    </message>
    <message>
        <source>It tried to use memory that it may not use.</source>
        <translation>El programa intentó usar memoria que no puede usar.</translation>
    </message>
    <message>
        <source>It tried to use memory that is no longer there, for example part of a file that has become shorter.</source>
        <translation>El programa intentó usar memoria que ya no existe, por ejemplo parte de un archivo que se ha acortado.</translation>
    </message>
    <message>
        <source>It tried to do a calculation that cannot be done, such as dividing by zero.</source>
        <translation>El programa intentó hacer un cálculo imposible, como dividir entre cero.</translation>
    </message>
    <message>
        <source>It tried to run an instruction that this computer cannot carry out.</source>
        <translation>El programa intentó ejecutar una instrucción que este equipo no puede realizar.</translation>
    </message>
    <message>
        <source>It found a problem that it could not recover from, and stopped itself.</source>
        <translation>El programa encontró un problema del que no pudo recuperarse y se detuvo.</translation>
    </message>
    <message>
        <source>It was stopped by an error that it could not recover from.</source>
        <translation>El programa se detuvo por un error del que no pudo recuperarse.</translation>
    </message>
    <message>
        <source>This happened on %1.</source>
        <translation>Ocurrió el %1.</translation>
    </message>
    <message>
        <source>A report was saved as %1.</source>
        <translation>Se guardó un informe en %1.</translation>
    </message>
    <message>
        <source>(version %1)</source>
        <translation>(versión %1)</translation>
    </message>
    <message>
        <source>[The report goes on; all of it is in %1]</source>
        <translation>[El informe continúa; está completo en %1]</translation>
    </message>
    <message>
        <source>Incomplete: %1</source>
        <translation>Incompleto: %1</translation>
    </message>
    <message>
        <source>the program is no longer there</source>
        <translation>el programa ya no está</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly again</source>
        <translation>%1 se cerró inesperadamente otra vez</translation>
    </message>
    <message>
        <source>It was ended from outside, by another program or by someone at this computer.</source>
        <translation>El programa fue cerrado desde fuera, por otro programa o por alguien en este ordenador.</translation>
    </message>
    <message>
        <source>It ran out of the memory set aside for its work in progress, most likely because part of it kept calling itself without end.</source>
        <translation>El programa agotó la memoria reservada para su trabajo en curso, muy probablemente porque una parte de él se llamaba a sí misma sin fin.</translation>
    </message>
    <message>
        <source>Reason: %1</source>
        <translation>Motivo: %1</translation>
    </message>
    <message>
        <source>The program&apos;s own last error message: %1</source>
        <translation>Último mensaje de error del propio programa: %1</translation>
    </message>
    <message>
        <source>It stopped itself because one of its own checks failed.</source>
        <translation>El programa se detuvo porque falló una de sus propias comprobaciones.</translation>
    </message>
    <message>
        <source>It found that its memory had been damaged, and stopped itself.</source>
        <translation>El programa detectó que su memoria estaba dañada y se detuvo.</translation>
    </message>
    <message>
        <source>It found that the memory set aside for its work in progress had been overwritten, and stopped itself.</source>
        <translation>El programa detectó que la memoria reservada para su trabajo en curso se había sobrescrito y se detuvo.</translation>
    </message>
    <message>
        <source>It found that it was about to write past the end of a piece of its memory, and stopped itself.</source>
        <translation>El programa detectó que estaba a punto de escribir más allá del final de una parte de su memoria y se detuvo.</translation>
    </message>
    <message>
        <source>It ran into an error that it did not handle.</source>
        <translation>El programa se encontró con un error que no gestionó.</translation>
    </message>
    <message>
        <source>It reported an error that it could not go on after, and stopped itself.</source>
        <translation>El programa informó de un error tras el cual no podía continuar y se detuvo.</translation>
    </message>
    <message>
        <source>It stopped itself and left a message saying why.</source>
        <translation>El programa se detuvo y dejó un mensaje que explica el motivo.</translation>
    </message>
    <message>
        <source>It had reported an error before it closed.</source>
        <translation>El programa había informado de un error antes de cerrarse.</translation>
    </message>
    <message>
        <source>Looking up names… %1 of %2</source>
        <translation>Buscando nombres… %1 de %2</translation>
    </message>
    <message>
        <source>Looking up names…</source>
        <translation>Buscando nombres…</translation>
    </message>
    <message>
        <source>&amp;What Is Sent</source>
        <translation>&amp;Qué se envía</translation>
    </message>
    <message>
        <source>Show the &amp;Exact Data</source>
        <translation>Mostrar los datos &amp;exactos</translation>
    </message>
    <message>
        <source>Show the exact data</source>
        <translation>Mostrar los datos exactos</translation>
    </message>
    <message>
        <source>The exact data</source>
        <translation>Los datos exactos</translation>
    </message>
    <message>
        <source>&amp;Reopen %1</source>
        <translation>&amp;Volver a abrir %1</translation>
    </message>
    <message>
        <source>Reopen %1</source>
        <translation>Volver a abrir %1</translation>
    </message>
    <message>
        <source>Hide &amp;What Is Sent</source>
        <translation>Ocultar &amp;qué se envía</translation>
    </message>
    <message>
        <source>Hide what is sent</source>
        <translation>Ocultar qué se envía</translation>
    </message>
    <message>
        <source>Hide the &amp;Exact Data</source>
        <translation>Ocultar los datos &amp;exactos</translation>
    </message>
    <message>
        <source>Hide the exact data</source>
        <translation>Ocultar los datos exactos</translation>
    </message>
    <message>
        <source>%1 tried to save your unsaved work.</source>
        <translation>%1 intentó guardar su trabajo sin guardar.</translation>
    </message>
    <message>
        <source>If you send the report, %1&apos;s makers receive:</source>
        <translation>Si envía el informe, los desarrolladores de %1 reciben:</translation>
    </message>
    <message>
        <source>The name and version of %1</source>
        <translation>El nombre y la versión de %1</translation>
    </message>
    <message>
        <source>The system: the versions of Linux, its distribution and Qt, and the kind of processor</source>
        <translation>El sistema: las versiones de Linux, de su distribución y de Qt, y el tipo de procesador</translation>
    </message>
    <message>
        <source>When it closed, and the error that closed it</source>
        <translation>Cuándo se cerró y el error que lo cerró</translation>
    </message>
    <message>
        <source>What %1 said about the error, such as its last error message</source>
        <translation>Lo que %1 dijo sobre el error, como su último mensaje de error</translation>
    </message>
    <message>
        <source>The backtraces of its threads: the functions each one was in, and where the program&apos;s files and libraries are installed</source>
        <translation>Las trazas de sus hilos: las funciones en las que estaba cada uno y dónde están instalados los archivos y bibliotecas del programa</translation>
    </message>
    <message>
        <source>The last messages %1 wrote before it closed</source>
        <translation>Los últimos mensajes que %1 escribió antes de cerrarse</translation>
    </message>
    <message>
        <source>Never sent: the contents of your files, the command line %1 was started with, or its environment.</source>
        <translation>Nunca se envían: el contenido de sus archivos, la línea de órdenes con la que se inició %1 ni su entorno.</translation>
    </message>
</context>
</TS>
