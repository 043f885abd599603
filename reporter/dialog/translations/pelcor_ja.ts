<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja">
<context>
    <name>Pelcor::CrashDialog</name>
    <message>
        <source>To report this problem: %1</source>
        <translation>この問題の報告先: %1</translation>
    </message>
    <message>
        <source>&amp;Send report to %1&apos;s makers</source>
        <translation>%1 の開発元にレポートを送信(&amp;S)</translation>
    </message>
    <message>
        <source>Send report to %1&apos;s makers</source>
        <translation>%1 の開発元にレポートを送信</translation>
    </message>
    <message>
        <source>What is sent</source>
        <translation>送信される内容</translation>
    </message>
    <message>
        <source>Crash details</source>
        <translation>クラッシュの詳細</translation>
    </message>
    <message>
        <source>Show &amp;Details</source>
        <translation>詳細を表示(&amp;D)</translation>
    </message>
    <message>
        <source>Show details</source>
        <translation>詳細を表示</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>コピー(&amp;C)</translation>
    </message>
    <message>
        <source>Copy the report</source>
        <translation>レポートをコピー</translation>
    </message>
    <message>
        <source>&amp;Open Report Folder</source>
        <translation>レポートのフォルダーを開く(&amp;O)</translation>
    </message>
    <message>
        <source>Open report folder</source>
        <translation>レポートのフォルダーを開く</translation>
    </message>
    <message>
        <source>Report &amp;Bug…</source>
        <translation>バグを報告(&amp;B)…</translation>
    </message>
    <message>
        <source>Report bug</source>
        <translation>バグを報告</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>閉じる</translation>
    </message>
    <message>
        <source>%1 could not be started: %2</source>
        <translation>%1 を起動できませんでした: %2</translation>
    </message>
    <message>
        <source>No program could open %1.</source>
        <translation>%1 を開けるプログラムがありませんでした。</translation>
    </message>
    <message>
        <source>The report is on the clipboard. Paste it before you close this window.</source>
        <translation>レポートをクリップボードにコピーしました。このウィンドウを閉じる前に貼り付けてください。</translation>
    </message>
    <message>
        <source>Hide &amp;Details</source>
        <translation>詳細を隠す(&amp;D)</translation>
    </message>
    <message>
        <source>Hide details</source>
        <translation>詳細を隠す</translation>
    </message>
    <message>
        <source>Thread %1</source>
        <translation>スレッド %1</translation>
    </message>
    <message>
        <source>(crashed)</source>
        <translation>(クラッシュ)</translation>
    </message>
    <message>
        <source>(no frames)</source>
        <translation>(フレームなし)</translation>
    </message>
    <message>
        <source>Signal: %1</source>
        <translation>シグナル: %1</translation>
    </message>
    <message>
        <source>at %1</source>
        <translation>アドレス %1</translation>
    </message>
    <message>
        <source>The application</source>
        <translation>アプリケーション</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly</source>
        <translation>%1 が予期せず終了しました</translation>
    </message>
    <message>
        <source>It tried to use memory that it may not use.</source>
        <translation>使用が許可されていないメモリーを使おうとしました。</translation>
    </message>
    <message>
        <source>It tried to use memory that is no longer there, for example part of a file that has become shorter.</source>
        <translation>すでに存在しないメモリー（たとえば短くなったファイルの一部）を使おうとしました。</translation>
    </message>
    <message>
        <source>It tried to do a calculation that cannot be done, such as dividing by zero.</source>
        <translation>ゼロでの除算のような、実行できない計算をしようとしました。</translation>
    </message>
    <message>
        <source>It tried to run an instruction that this computer cannot carry out.</source>
        <translation>このコンピューターでは実行できない命令を実行しようとしました。</translation>
    </message>
    <message>
        <source>It found a problem that it could not recover from, and stopped itself.</source>
        <translation>回復できない問題を検出したため、自ら停止しました。</translation>
    </message>
    <message>
        <source>It was stopped by an error that it could not recover from.</source>
        <translation>回復できないエラーによって停止しました。</translation>
    </message>
    <message>
        <source>This happened on %1.</source>
        <translation>発生日時: %1</translation>
    </message>
    <message>
        <source>A report was saved as %1.</source>
        <translation>レポートを %1 に保存しました。</translation>
    </message>
    <message>
        <source>(version %1)</source>
        <translation>(バージョン %1)</translation>
    </message>
    <message>
        <source>[The report goes on; all of it is in %1]</source>
        <translation>[レポートには続きがあります。全文は %1 にあります]</translation>
    </message>
    <message>
        <source>Incomplete: %1</source>
        <translation>不完全: %1</translation>
    </message>
    <message>
        <source>the program is no longer there</source>
        <translation>プログラムが見つかりません</translation>
    </message>
    <message>
        <source>%1 closed unexpectedly again</source>
        <translation>%1 がまた予期せず終了しました</translation>
    </message>
    <message>
        <source>It was ended from outside, by another program or by someone at this computer.</source>
        <translation>外部から終了されました。別のプログラムか、このコンピューターを使っている人によるものです。</translation>
    </message>
    <message>
        <source>It ran out of the memory set aside for its work in progress, most likely because part of it kept calling itself without end.</source>
        <translation>処理中の作業のために確保されたメモリーを使い切りました。おそらく、プログラムの一部が自分自身を際限なく呼び出し続けたためです。</translation>
    </message>
    <message>
        <source>Reason: %1</source>
        <translation>理由: %1</translation>
    </message>
    <message>
        <source>The program&apos;s own last error message: %1</source>
        <translation>プログラム自身による最後のエラーメッセージ: %1</translation>
    </message>
    <message>
        <source>It stopped itself because one of its own checks failed.</source>
        <translation>プログラム自身のチェックの一つが失敗したため、自ら停止しました。</translation>
    </message>
    <message>
        <source>It found that its memory had been damaged, and stopped itself.</source>
        <translation>メモリーが破損していることを検出したため、自ら停止しました。</translation>
    </message>
    <message>
        <source>It found that the memory set aside for its work in progress had been overwritten, and stopped itself.</source>
        <translation>処理中の作業のために確保されたメモリーが上書きされていることを検出したため、自ら停止しました。</translation>
    </message>
    <message>
        <source>It found that it was about to write past the end of a piece of its memory, and stopped itself.</source>
        <translation>メモリー領域の終わりを越えて書き込もうとしていることを検出したため、自ら停止しました。</translation>
    </message>
    <message>
        <source>It ran into an error that it did not handle.</source>
        <translation>プログラムが処理しなかったエラーが発生しました。</translation>
    </message>
    <message>
        <source>It reported an error that it could not go on after, and stopped itself.</source>
        <translation>続行できなくなるエラーを報告し、自ら停止しました。</translation>
    </message>
    <message>
        <source>It stopped itself and left a message saying why.</source>
        <translation>理由を示すメッセージを残して、自ら停止しました。</translation>
    </message>
    <message>
        <source>It had reported an error before it closed.</source>
        <translation>終了する前にエラーを報告していました。</translation>
    </message>
    <message>
        <source>Looking up names… %1 of %2</source>
        <translation>名前を調べています… %2 件中 %1 件</translation>
    </message>
    <message>
        <source>Looking up names…</source>
        <translation>名前を調べています…</translation>
    </message>
    <message>
        <source>&amp;What Is Sent</source>
        <translation>送信される内容(&amp;W)</translation>
    </message>
    <message>
        <source>Show the &amp;Exact Data</source>
        <translation>正確なデータを表示(&amp;E)</translation>
    </message>
    <message>
        <source>Show the exact data</source>
        <translation>正確なデータを表示</translation>
    </message>
    <message>
        <source>The exact data</source>
        <translation>正確なデータ</translation>
    </message>
    <message>
        <source>&amp;Reopen %1</source>
        <translation>%1 を再び開く(&amp;R)</translation>
    </message>
    <message>
        <source>Reopen %1</source>
        <translation>%1 を再び開く</translation>
    </message>
    <message>
        <source>Hide &amp;What Is Sent</source>
        <translation>送信される内容を隠す(&amp;W)</translation>
    </message>
    <message>
        <source>Hide what is sent</source>
        <translation>送信される内容を隠す</translation>
    </message>
    <message>
        <source>Hide the &amp;Exact Data</source>
        <translation>正確なデータを隠す(&amp;E)</translation>
    </message>
    <message>
        <source>Hide the exact data</source>
        <translation>正確なデータを隠す</translation>
    </message>
    <message>
        <source>%1 tried to save your unsaved work.</source>
        <translation>%1 は保存されていない作業の保存を試みました。</translation>
    </message>
    <message>
        <source>If you send the report, %1&apos;s makers receive:</source>
        <translation>レポートを送信すると、%1 の開発元が受け取るもの:</translation>
    </message>
    <message>
        <source>The name and version of %1</source>
        <translation>%1 の名前とバージョン</translation>
    </message>
    <message>
        <source>The system: the versions of Linux, its distribution and Qt, and the kind of processor</source>
        <translation>システム: Linux とそのディストリビューション、Qt のバージョン、プロセッサーの種類</translation>
    </message>
    <message>
        <source>When it closed, and the error that closed it</source>
        <translation>終了した日時と、終了の原因となったエラー</translation>
    </message>
    <message>
        <source>What %1 said about the error, such as its last error message</source>
        <translation>%1 がエラーについて伝えた内容 (最後のエラーメッセージなど)</translation>
    </message>
    <message>
        <source>The backtraces of its threads: the functions each one was in, and where the program&apos;s files and libraries are installed</source>
        <translation>各スレッドのバックトレース: 各スレッドが実行していた関数と、プログラムのファイルやライブラリのインストール場所</translation>
    </message>
    <message>
        <source>The last messages %1 wrote before it closed</source>
        <translation>%1 が終了する前に出力した最後のメッセージ</translation>
    </message>
    <message>
        <source>Never sent: the contents of your files, the command line %1 was started with, or its environment.</source>
        <translation>送信されないもの: ファイルの内容、%1 の起動に使われたコマンドライン、その環境変数。</translation>
    </message>
</context>
</TS>
