#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Reads one HTTP/1.1 response to a GET from the bytes of a connection, as they come: the status
// line and header, then the body framed by Content-Length, by chunks, or by the end of the
// connection. Informational (1xx) responses before it are skipped, at most maxInterimResponses of
// them.
//
// What a mirror sends is not trusted: a status line, header line or head larger than the limits
// below (the head counts every byte from the first status line to the end of the final header,
// interim responses included), a NUL or a bare CR in a header line, a malformed or conflicting
// length, a chunk size that is not a number, a chunk-size line over maxChunkLineLength, chunk
// framing that outweighs the body (see maxFramingPerBodyByte), or a transfer coding other than
// chunked fails the response with a short text that quotes nothing of what was sent. Nothing is
// kept of the body; feed() hands it on as it is decoded.
class HttpResponseParser
{
public:
    static constexpr int maxLineLength = 8192;
    static constexpr int maxHeaderBytes = 65536;
    static constexpr int maxHeaderLines = 100;
    static constexpr int maxInterimResponses = 8;
    // A chunk-size line, extensions included. Nothing asks for extensions; a server adds none or a
    // short one.
    static constexpr int maxChunkLineLength = 1024;
    // The bytes that frame chunks (size lines, the line ends after the data, the trailer) may not
    // exceed this many per body byte, plus framingAllowance: one-byte chunks with the shortest
    // framing pass, a body drowned in extensions or empty lines does not.
    static constexpr int maxFramingPerBodyByte = 8;
    static constexpr qint64 framingAllowance = 65536;

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // Reads `size` bytes of `data`. Body bytes of the response are appended to `body`. Returns
    // how many bytes it took: all of them, unless the response ended (or failed) before the end
    // of `data`; what is left belongs to the connection, not to this response.
    qsizetype feed(const char* data, qsizetype size, QByteArray* body);
    // The connection has ended: completes a body that runs to the end of the connection, fails
    // any other response that is not complete.
    void endOfStream();
    // How many of the next bytes are body bytes and nothing else; 0 outside the body.
    qint64 plainBodyAhead() const;
    // Takes `size` body bytes (at most plainBodyAhead()) that the caller keeps as they are: what
    // feed() would do with them, without the copy.
    void skipBody(qint64 size);

    // True once the final response's header has been read and accepted; stays true when the body
    // fails later. A response refused in its head never has one.
    bool headComplete() const { return m_headComplete; }
    bool isComplete() const { return m_state == State::Done; }
    bool hasFailed() const { return m_state == State::Failed; }
    QString errorText() const { return m_error; }
    // True once any byte of this response has been read.
    bool started() const { return m_started; }

    int status() const { return m_status; }
    QByteArray reasonPhrase() const { return m_reason; }
    const Headers& headers() const { return m_headers; }
    // The first value of a header, compared without case; empty when absent.
    QByteArray header(const QByteArray& name) const;
    // The length the response announces for its body; -1 when it does not (chunks, or until the
    // connection ends).
    qint64 contentLength() const { return m_contentLength; }
    qint64 bodyBytesRead() const { return m_bodyRead; }
    // Whether the connection may carry another request once this response is complete.
    bool keepAlive() const { return m_keepAlive; }

private:
    enum class State {
        StatusLine,
        Headers,
        Body, // Content-Length or until the end of the connection
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailers,
        Done,
        Failed,
    };

    // Takes one line ending in LF (a CR before it is dropped) from data; false when the line is
    // not complete yet (it is kept in m_line) or too long (then the response has failed).
    bool takeLine(const char* data, qsizetype size, qsizetype* used, QByteArray* line, int maxLength);
    bool parseStatusLine(const QByteArray& line);
    bool parseHeaderLine(const QByteArray& line);
    bool startBody();
    bool parseChunkSize(const QByteArray& line);
    void fail(const QString& text);

    State m_state = State::StatusLine;
    QByteArray m_line;
    bool m_started = false;
    int m_minorVersion = 1;
    int m_status = 0;
    QByteArray m_reason;
    Headers m_headers;
    qint64 m_headerBytes = 0; // of the head, or of the trailer
    int m_interimResponses = 0;
    qint64 m_framingBytes = 0;
    bool m_headComplete = false;
    qint64 m_contentLength = -1;
    qint64 m_remaining = 0; // of the body (Content-Length) or of the current chunk
    qint64 m_bodyRead = 0;
    bool m_untilClose = false;
    bool m_keepAlive = false;
    QString m_error;
};
