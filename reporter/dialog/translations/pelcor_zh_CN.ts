<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Pelcor::CrashDialog</name>
    <message>
        <source>To report this problem: %1</source>
        <translation>报告此问题：%1</translation>
    </message>
    <message>
        <source>&amp;Send report to %1&apos;s makers</source>
        <translation>将报告发送给 %1 的开发者(&amp;S)</translation>
    </message>
    <message>
        <source>Send report to %1&apos;s makers</source>
        <translation>将报告发送给 %1 的开发者</translation>
    </message>
    <message>
        <source>What is sent</source>
        <translation>发送的内容</translation>
    </message>
    <message>
        <source>Crash details</source>
        <translation>崩溃详情</translation>
    </message>
    <message>
        <source>Show &amp;Details</source>
        <translation>显示详情(&amp;D)</translation>
    </message>
    <message>
        <source>Show details</source>
        <translation>显示详情</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>复制(&amp;C)</translation>
    </message>
    <message>
        <source>Copy the report</source>
        <translation>复制报告</translation>
    </message>
    <message>
        <source>&amp;Open Report Folder</source>
        <translation>打开报告文件夹(&amp;O)</translation>
    </message>
    <message>
        <source>Open report folder</source>
        <translation>打开报告文件夹</translation>
    </message>
    <message>
        <source>Report &amp;Bug…</source>
        <translation>报告错误(&amp;B)…</translation>
    </message>
    <message>
        <source>Report bug</source>
        <translation>报告错误</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>%1 could not be started: %2</source>
        <translation>无法启动 %1：%2</translation>
    </message>
    <message>
        <source>No program could open %1.</source>
        <translation>没有程序能够打开 %1。</translation>
    </message>
    <message>
        <source>The report is on the clipboard. Paste it before you close this window.</source>
        <translation>报告已复制到剪贴板。请在关闭此窗口之前将其粘贴。</translation>
    </message>
    <message>
        <source>Hide &amp;Details</source>
        <translation>隐藏详情(&amp;D)</translation>
    </message>
    <message>
        <source>Hide details</source>
        <translation>隐藏详情</translation>
    </message>
    <message>
        <source>Thread %1</source>
        <translation>线程 %1</translation>
    </message>
    <message>
        <source>(crashed)</source>
        <translation>(已崩溃)</translation>
    </message>
    <message>
        <source>(no frames)</source>
        <translation>(没有栈帧)</translation>
    </message>
    <message>
        <source>Signal: %1</source>
        <translation>信号：%1</translation>
    </message>
    <message>
        <source>at %1</source>
        <translation>位于 %1</translation>
    </message>
    <message>
        <source>The application</source>
        <translation>应用程序</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly</source>
        <translation>%1 意外关闭</translation>
    </message>
    <message>
        <source>It tried to use memory that it may not use.</source>
        <translation>程序试图使用不允许它使用的内存。</translation>
    </message>
    <message>
        <source>It tried to use memory that is no longer there, for example part of a file that has become shorter.</source>
        <translation>程序试图使用已不存在的内存，例如某个已变短的文件的一部分。</translation>
    </message>
    <message>
        <source>It tried to do a calculation that cannot be done, such as dividing by zero.</source>
        <translation>程序试图进行无法完成的计算，例如除以零。</translation>
    </message>
    <message>
        <source>It tried to run an instruction that this computer cannot carry out.</source>
        <translation>程序试图执行这台计算机无法执行的指令。</translation>
    </message>
    <message>
        <source>It found a problem that it could not recover from, and stopped itself.</source>
        <translation>程序遇到了无法恢复的问题，并自行停止。</translation>
    </message>
    <message>
        <source>It was stopped by an error that it could not recover from.</source>
        <translation>程序因无法恢复的错误而停止。</translation>
    </message>
    <message>
        <source>This happened on %1.</source>
        <translation>发生时间：%1。</translation>
    </message>
    <message>
        <source>A report was saved as %1.</source>
        <translation>报告已保存为 %1。</translation>
    </message>
    <message>
        <source>(version %1)</source>
        <translation>（版本 %1）</translation>
    </message>
    <message>
        <source>[The report goes on; all of it is in %1]</source>
        <translation>[报告未完；完整内容见 %1]</translation>
    </message>
    <message>
        <source>Incomplete: %1</source>
        <translation>不完整：%1</translation>
    </message>
    <message>
        <source>the program is no longer there</source>
        <translation>程序已不存在</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly again</source>
        <translation>%1 再次意外关闭</translation>
    </message>
    <message>
        <source>It was ended from outside, by another program or by someone at this computer.</source>
        <translation>程序被外部结束：由另一个程序或这台计算机前的某个人结束。</translation>
    </message>
    <message>
        <source>It ran out of the memory set aside for its work in progress, most likely because part of it kept calling itself without end.</source>
        <translation>程序用尽了为正在进行的工作预留的内存，很可能是因为其中某一部分不停地调用自身。</translation>
    </message>
    <message>
        <source>Reason: %1</source>
        <translation>原因：%1</translation>
    </message>
    <message>
        <source>The program&apos;s own last error message: %1</source>
        <translation>程序自身的最后一条错误消息：%1</translation>
    </message>
    <message>
        <source>It stopped itself because one of its own checks failed.</source>
        <translation>程序的一项自检未通过，因此程序自行停止。</translation>
    </message>
    <message>
        <source>It found that its memory had been damaged, and stopped itself.</source>
        <translation>程序发现其内存已被损坏，并自行停止。</translation>
    </message>
    <message>
        <source>It found that the memory set aside for its work in progress had been overwritten, and stopped itself.</source>
        <translation>程序发现为正在进行的工作预留的内存已被覆盖，并自行停止。</translation>
    </message>
    <message>
        <source>It found that it was about to write past the end of a piece of its memory, and stopped itself.</source>
        <translation>程序发现它即将写到某块内存的末尾之外，并自行停止。</translation>
    </message>
    <message>
        <source>It ran into an error that it did not handle.</source>
        <translation>程序遇到了一个它没有处理的错误。</translation>
    </message>
    <message>
        <source>It reported an error that it could not go on after, and stopped itself.</source>
        <translation>程序报告了一个使其无法继续运行的错误，并自行停止。</translation>
    </message>
    <message>
        <source>It stopped itself and left a message saying why.</source>
        <translation>程序自行停止，并留下了一条说明原因的消息。</translation>
    </message>
    <message>
        <source>It had reported an error before it closed.</source>
        <translation>程序在关闭之前曾报告过一个错误。</translation>
    </message>
    <message>
        <source>Looking up names… %1 of %2</source>
        <translation>正在查找名称… 第 %1 个，共 %2 个</translation>
    </message>
    <message>
        <source>Looking up names…</source>
        <translation>正在查找名称…</translation>
    </message>
    <message>
        <source>&amp;What Is Sent</source>
        <translation>发送的内容(&amp;W)</translation>
    </message>
    <message>
        <source>Show the &amp;Exact Data</source>
        <translation>显示确切数据(&amp;E)</translation>
    </message>
    <message>
        <source>Show the exact data</source>
        <translation>显示确切数据</translation>
    </message>
    <message>
        <source>The exact data</source>
        <translation>确切数据</translation>
    </message>
    <message>
        <source>&amp;Reopen %1</source>
        <translation>重新打开 %1(&amp;R)</translation>
    </message>
    <message>
        <source>Reopen %1</source>
        <translation>重新打开 %1</translation>
    </message>
    <message>
        <source>Hide &amp;What Is Sent</source>
        <translation>隐藏发送的内容(&amp;W)</translation>
    </message>
    <message>
        <source>Hide what is sent</source>
        <translation>隐藏发送的内容</translation>
    </message>
    <message>
        <source>Hide the &amp;Exact Data</source>
        <translation>隐藏确切数据(&amp;E)</translation>
    </message>
    <message>
        <source>Hide the exact data</source>
        <translation>隐藏确切数据</translation>
    </message>
    <message>
        <source>%1 tried to save your unsaved work.</source>
        <translation>%1 已尝试保存您未保存的工作。</translation>
    </message>
    <message>
        <source>If you send the report, %1&apos;s makers receive:</source>
        <translation>如果您发送报告，%1 的开发者将收到：</translation>
    </message>
    <message>
        <source>The name and version of %1</source>
        <translation>%1 的名称和版本</translation>
    </message>
    <message>
        <source>The system: the versions of Linux, its distribution and Qt, and the kind of processor</source>
        <translation>系统：Linux、其发行版和 Qt 的版本，以及处理器类型</translation>
    </message>
    <message>
        <source>When it closed, and the error that closed it</source>
        <translation>关闭的时间，以及导致关闭的错误</translation>
    </message>
    <message>
        <source>What %1 said about the error, such as its last error message</source>
        <translation>%1 关于该错误的说明，例如它的最后一条错误消息</translation>
    </message>
    <message>
        <source>The backtraces of its threads: the functions each one was in, and where the program&apos;s files and libraries are installed</source>
        <translation>其各线程的回溯：每个线程所在的函数，以及程序的文件和库的安装位置</translation>
    </message>
    <message>
        <source>The last messages %1 wrote before it closed</source>
        <translation>%1 关闭前写出的最后几条消息</translation>
    </message>
    <message>
        <source>Never sent: the contents of your files, the command line %1 was started with, or its environment.</source>
        <translation>绝不发送：您文件的内容、启动 %1 时使用的命令行及其环境变量。</translation>
    </message>
</context>
</TS>
