/*
 * Plays the server side of event delivery on the loopback address, over plain HTTP or TLS.
 * Accepted sockets feed a buffer per connection; once a buffer holds a whole request, it is
 * parsed, recorded and answered with the preset reply. Work is driven by Qt signals, so the owning
 * thread needs a running event loop. Set the answer before a request completes, because it is read
 * at that moment.
 */
#include "fakesentry.h"

#include <QtCore/QFile>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>

FakeSentry::FakeSentry(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakeSentry::accept);
}

bool FakeSentry::listen(quint16 port)
{
    return m_server.listen(QHostAddress::LocalHost, port);
}

bool FakeSentry::listenTls(const QString &certificatePath, const QString &keyPath)
{
    QFile certificate(certificatePath);
    QFile key(keyPath);
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return false;
    m_server.certificate = certificate.readAll();
    m_server.key = key.readAll();
    // The certificate must be stored before listening starts, since incomingConnection chooses TLS
    // by whether it is empty. The port is left at 0, so callers read it back through port().
    return listen();
}

void FakeSentry::Server::incomingConnection(qintptr descriptor)
{
    if (certificate.isEmpty())
        return QTcpServer::incomingConnection(descriptor);
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(QSslCertificate(certificate, QSsl::Pem));
    socket->setPrivateKey(QSslKey(key, QSsl::Rsa, QSsl::Pem));
    // Queued as an ordinary QTcpSocket, so accept and readFrom serve both modes; readAll yields
    // decrypted bytes here.
    addPendingConnection(socket);
    socket->startServerEncryption();
}

void FakeSentry::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeSentry::readFrom(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    // Headers may arrive in pieces; the bytes stay in the buffer until a later readyRead completes
    // them.
    if (headerEnd < 0)
        return;
    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    // A missing or unparsable length gives 0, so the request counts as complete without a body.
    // With headerEnd 50 and length 10, 64 bytes are needed: the 4 are the blank-line separator.
    const int length = request.headers.value("content-length").toInt();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.remove(0, headerEnd + 4 + length);
    m_requests.append(request);
    // The request is already recorded, so tests can see it while the client waits on an open
    // connection.
    if (m_answer.silent)
        return;
    socket->write("HTTP/1.1 " + QByteArray::number(m_answer.status) + ' ' + m_answer.reason
                  + "\r\nContent-Type: application/json\r\nContent-Length: "
                  + QByteArray::number(m_answer.body.size()) + "\r\nConnection: close\r\n"
                  + m_answer.headers + "\r\n" + m_answer.body);
    // Closes after the pending answer bytes are written, matching the Connection: close header.
    socket->disconnectFromHost();
}
