#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPointer>

class HttpConnection;
class HttpResponseParser;

// The reply of a plain HTTP GET that MirrorNetworkAccessManager serves over a connection of its
// own (HttpConnection) instead of the toolkit's HTTP stack. To its reader it behaves as the
// toolkit's replies do: metaDataChanged() with the status code, reason phrase and headers once
// the response header is in, then readyRead() and downloadProgress() as the body arrives, and
// finished() exactly once, after errorOccurred() when the transfer failed or was aborted. It never
// follows a redirect.
//
// The body waits in memory until it is read, at most readBufferSize() bytes of it (1 MiB when
// that is 0); beyond that the connection stops reading and the server waits.
//
// Requests wait in line on their connection (see HttpConnection); three attributes of their own
// tell the reader about it: WaitingInLineAttribute (true while another answer on the connection
// comes first: no byte of this one can come yet), UnservedAttribute (set on a reply that ended
// with RemoteHostClosedError because its connection ended before its turn: the mirror has not
// answered this request at all) and PipeliningRefusedAttribute (its server does not answer
// requests sent in a row).
//
// GUI thread only, like the connection that feeds it.
class HttpGetReply : public QNetworkReply
{
    Q_OBJECT

public:
    static constexpr auto WaitingInLineAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 11);
    static constexpr auto UnservedAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 12);
    static constexpr auto PipeliningRefusedAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 13);

    HttpGetReply(const QNetworkRequest& request, QObject* parent);
    ~HttpGetReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;

    // For the connection that serves the reply.
    void attach(HttpConnection* connection);
    // How many more body bytes the reply takes now.
    qint64 room() const;
    void deliverHead(const HttpResponseParser& response);
    void deliverBody(QByteArray&& bytes);
    void deliverEnd();
    void deliverError(NetworkError code, const QString& text);
    // The connection ended before this request's turn.
    void deliverUnserved();
    void setWaitingInLine(bool waiting);
    void setPipeliningRefused();

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void detach();

    QPointer<HttpConnection> m_connection;
    QList<QByteArray> m_chunks;
    qsizetype m_offset = 0; // into the first chunk
    qint64 m_buffered = 0;
    qint64 m_received = 0;
    qint64 m_total = -1;
    bool m_ended = false;
};
