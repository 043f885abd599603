// A minimal HTTP server standing in for a Sentry-protocol server: it records each
// request and gives the answer it was told to give.
#ifndef OSTREL_TESTS_FAKESENTRY_H
#define OSTREL_TESTS_FAKESENTRY_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtNetwork/QTcpServer>

class FakeSentry : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        int status = 200;
        QByteArray reason = "OK";
        QByteArray headers; // extra header lines, each ending in "\r\n"
        QByteArray body;
        bool silent = false; // read the request, never answer
    };
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    explicit FakeSentry(QObject *parent = nullptr);

    // Port 0: any free port.
    bool listen(quint16 port = 0);
    // HTTPS with this certificate and key (PEM files).
    bool listenTls(const QString &certificatePath, const QString &keyPath);
    void close() { m_server.close(); }
    quint16 port() const { return m_server.serverPort(); }
    void setAnswer(const Answer &answer) { m_answer = answer; }
    const QList<Request> &requests() const { return m_requests; }

private:
    void accept();
    void readFrom(QTcpSocket *socket);

    class Server : public QTcpServer
    {
    public:
        QByteArray certificate; // PEM; empty: plain HTTP
        QByteArray key;

    protected:
        void incomingConnection(qintptr descriptor) override;
    };
    Server m_server;
    Answer m_answer;
    QList<Request> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

#endif
