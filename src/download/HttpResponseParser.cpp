/*
 * Parses one HTTP/1.x response incrementally as a state machine. feed() takes status, header,
 * chunk-size, chunk-end and trailer lines through takeLine(), which carries a partial line in
 * m_line across calls, and copies body bytes through in the Body and ChunkData states. startBody()
 * picks the framing from the accepted headers and sets keep-alive; fail() moves to Failed for good
 * and forbids reusing the connection. Counters on head, trailer and chunk framing bound how much
 * non-body input one response may consume. Callers can bypass the copy with plainBodyAhead() and
 * skipBody(), and must call endOfStream() when the connection closes.
 */
#include "HttpResponseParser.h"

#include <cstring>
#include <limits>

namespace {

bool isToken(char c)
{
    // RFC 9110 tchar
    static const QByteArray specials = QByteArrayLiteral("!#$%&'*+-.^_`|~");
    // ASCII only: any byte outside these ranges fails the header name.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || specials.contains(c);
}

// A non-negative decimal number of at most 18 digits, nothing else.
bool parseLength(const QByteArray& text, qint64* value)
{
    // At most 18 digits stays below 10^18, so result * 10 + digit cannot overflow a qint64.
    if (text.isEmpty() || text.size() > 18)
        return false;
    qint64 result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // "1234" builds 1, 12, 123, 1234.
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// Whether a comma-separated header value holds `token`, compared without case.
bool listContains(const QByteArray& value, const char* token)
{
    for (const QByteArray& part : value.split(',')) {
        // Parts are trimmed first, so "Keep-Alive , Upgrade" holds "keep-alive".
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

QByteArray HttpResponseParser::header(const QByteArray& name) const
{
    for (const auto& [key, value] : m_headers) {
        // The first matching header wins; later duplicates are not seen here.
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return QByteArray();
}

qsizetype HttpResponseParser::feed(const char* data, qsizetype size, QByteArray* body)
{
    qsizetype used = 0;
    // Any byte marks the response as begun, which picks endOfStream()'s message.
    if (size > 0)
        m_started = true;
    // Stops at Done or Failed, leaving the remaining bytes unconsumed for whatever reads the
    // connection next.
    while (used < size && m_state != State::Done && m_state != State::Failed) {
        QByteArray line;
        qsizetype taken = 0;
        switch (m_state) {
        case State::StatusLine:
        case State::Headers:
        case State::ChunkSize:
        case State::ChunkDataEnd:
        case State::Trailers: {
            // Taken before parsing, which may move the state on.
            const bool inHead = m_state == State::StatusLine || m_state == State::Headers;
            const bool complete = takeLine(data + used, size - used, &taken, &line,
                                           m_state == State::ChunkSize ? maxChunkLineLength : maxLineLength);
            used += taken;
            // An overlong line has failed the response; its bytes still count as used.
            if (m_state == State::Failed)
                break;
            // Counted as the bytes come, so that neither endless interim responses nor endless
            // framing around a trickle of body gets far.
            if (inHead) {
                // Not reset between interim responses, so all their heads share one budget.
                if ((m_headerBytes += taken) > maxHeaderBytes) {
                    fail(QStringLiteral("header too large"));
                    break;
                }
            } else if ((m_framingBytes += taken) > maxFramingPerBodyByte * m_bodyRead + framingAllowance) {
                fail(QStringLiteral("chunk framing too large for its data"));
                break;
            }
            // A partial line waits in m_line for the next call.
            if (!complete)
                break;
            if (m_state == State::StatusLine) {
                parseStatusLine(line);
            } else if (m_state == State::Headers) {
                if (!line.isEmpty()) {
                    parseHeaderLine(line);
                } else if (m_status >= 100 && m_status < 200) {
                    // An interim response: the real one follows on the same connection.
                    if (++m_interimResponses > maxInterimResponses) {
                        fail(QStringLiteral("too many interim responses"));
                        break;
                    }
                    // The interim headers are dropped; the next status line replaces the status.
                    m_headers.clear();
                    m_state = State::StatusLine;
                } else {
                    // The blank line after the final header.
                    startBody();
                }
            } else if (m_state == State::ChunkSize) {
                parseChunkSize(line);
            } else if (m_state == State::ChunkDataEnd) {
                // The chunk's data must be followed by an empty line and nothing else.
                if (line.isEmpty())
                    m_state = State::ChunkSize;
                else
                    fail(QStringLiteral("bad chunk end"));
            } else if (line.isEmpty()) {
                // An empty line ends the trailer and the response.
                m_state = State::Done;
            } else if ((m_headerBytes += line.size()) > maxHeaderBytes) {
                fail(QStringLiteral("trailer too large"));
            }
            break;
        }
        case State::Body:
        case State::ChunkData: {
            qint64 n = size - used;
            // A close-delimited body takes everything offered; other bodies stop at m_remaining.
            if (!m_untilClose || m_state == State::ChunkData)
                n = qMin(n, m_remaining);
            body->append(data + used, n);
            used += n;
            m_bodyRead += n;
            // A close-delimited body never counts down; only endOfStream() completes it.
            if (m_untilClose && m_state == State::Body)
                break;
            m_remaining -= n;
            if (m_remaining == 0)
                m_state = m_state == State::Body ? State::Done : State::ChunkDataEnd;
            break;
        }
        case State::Done:
        case State::Failed:
            break;
        }
    }
    return used;
}

qint64 HttpResponseParser::plainBodyAhead() const
{
    // Unbounded for a close-delimited body, since only the close ends it.
    if (m_state == State::Body)
        return m_untilClose ? std::numeric_limits<qint64>::max() : m_remaining;
    return m_state == State::ChunkData ? m_remaining : 0;
}

void HttpResponseParser::skipBody(qint64 size)
{
    Q_ASSERT(size >= 0 && size <= plainBodyAhead());
    m_started = true;
    m_bodyRead += size;
    // Mirrors feed()'s Body and ChunkData steps so the state stays the same either way.
    if (m_untilClose && m_state == State::Body)
        return;
    m_remaining -= size;
    if (m_remaining == 0)
        m_state = m_state == State::Body ? State::Done : State::ChunkDataEnd;
}

void HttpResponseParser::endOfStream()
{
    // Only a body read until close is completed by the close.
    if (m_state == State::Body && m_untilClose)
        m_state = State::Done;
    else if (m_state != State::Done && m_state != State::Failed)
        fail(m_started ? QStringLiteral("connection closed before the end of the response")
                       : QStringLiteral("connection closed without a response"));
}

bool HttpResponseParser::takeLine(const char* data, qsizetype size, qsizetype* used, QByteArray* line,
                                  int maxLength)
{
    const char* end = static_cast<const char*>(memchr(data, '\n', size_t(size)));
    const qsizetype take = end ? qsizetype(end - data) + 1 : size;
    // The kept partial line counts: 8000 bytes kept plus 300 new exceed 8192 and fail.
    if (m_line.size() + take > maxLength) {
        *used = take;
        fail(m_state == State::ChunkSize ? QStringLiteral("chunk-size line too long")
                                         : QStringLiteral("header line too long"));
        return false;
    }
    // The LF itself is not kept.
    m_line.append(data, end ? take - 1 : take);
    *used = take;
    if (!end)
        return false;
    // One CR before the LF is dropped; any other CR stays and fails the status or header check.
    if (m_line.endsWith('\r'))
        m_line.chop(1);
    *line = m_line;
    m_line.clear();
    return true;
}

bool HttpResponseParser::parseStatusLine(const QByteArray& line)
{
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || (line[7] != '0' && line[7] != '1')
        || line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
        fail(QStringLiteral("malformed status line"));
        return false;
    }
    // In "HTTP/1.1 200 OK", positions 9 to 11 give 200 and the reason starts at 13.
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            fail(QStringLiteral("malformed status line"));
            return false;
        }
        status = status * 10 + (line[i] - '0');
    }
    // Other 1xx codes pass here and are skipped as interim responses once their header ends.
    if (status < 100 || status == 101) {
        fail(QStringLiteral("unexpected status"));
        return false;
    }
    // A NUL or CR would reach whoever reads the reason phrase.
    if (line.contains('\0') || line.contains('\r')) {
        fail(QStringLiteral("malformed status line"));
        return false;
    }
    m_minorVersion = line[7] - '0';
    m_status = status;
    // Empty when the line is exactly 12 bytes.
    m_reason = line.mid(13);
    m_state = State::Headers;
    return true;
}

bool HttpResponseParser::parseHeaderLine(const QByteArray& line)
{
    // Interim responses clear m_headers, so only the final header's lines count here.
    if (m_headers.size() >= maxHeaderLines) {
        fail(QStringLiteral("header too large"));
        return false;
    }
    const qsizetype colon = line.indexOf(':');
    // No name, a name that is not a token, or a folded continuation line.
    if (colon <= 0) {
        fail(QStringLiteral("malformed header line"));
        return false;
    }
    const QByteArray name = line.left(colon);
    for (char c : name) {
        if (!isToken(c)) {
            fail(QStringLiteral("malformed header line"));
            return false;
        }
    }
    const QByteArray value = line.mid(colon + 1).trimmed();
    // A line break or NUL inside a value is what splits one header into two for some reader on
    // the way; nothing honest sends one.
    if (value.contains('\0') || value.contains('\r')) {
        fail(QStringLiteral("malformed header line"));
        return false;
    }
    m_headers.append({name, value});
    return true;
}

bool HttpResponseParser::startBody()
{
    bool chunked = false;
    bool haveLength = false;
    qint64 length = -1;
    for (const auto& [name, value] : std::as_const(m_headers)) {
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            // Only chunked is asked for and understood: another coding would hand on bytes that
            // are not the file.
            for (const QByteArray& coding : value.split(',')) {
                // "chunked" and "identity, chunked" are accepted; "gzip, chunked" fails. Empty
                // parts are skipped.
                const QByteArray trimmed = coding.trimmed();
                if (trimmed.compare("chunked", Qt::CaseInsensitive) == 0)
                    chunked = true;
                else if (!trimmed.isEmpty() && trimmed.compare("identity", Qt::CaseInsensitive) != 0) {
                    fail(QStringLiteral("unsupported transfer coding"));
                    return false;
                }
            }
        } else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            qint64 value64 = -1;
            // Repeated equal lengths pass; 5 and then 6 fail.
            if (!parseLength(value, &value64) || (haveLength && value64 != length)) {
                fail(QStringLiteral("bad Content-Length"));
                return false;
            }
            haveLength = true;
            length = value64;
        }
    }

    const QByteArray connection = header("Connection");
    // HTTP/1.1 keeps the connection unless "close" is listed; HTTP/1.0 only when "keep-alive" is.
    m_keepAlive =
        m_minorVersion == 1 ? !listContains(connection, "close") : listContains(connection, "keep-alive");
    m_bodyRead = 0;
    m_headComplete = true;
    // 204 and 304 carry no body whatever the headers say.
    if (m_status == 204 || m_status == 304) {
        m_state = State::Done;
    } else if (chunked) {
        // A length beside chunks is a smuggling attempt or a broken server: the chunks count,
        // and the connection is not used again.
        if (haveLength)
            m_keepAlive = false;
        m_state = State::ChunkSize;
    } else if (haveLength) {
        m_contentLength = length;
        m_remaining = length;
        // A zero length ends the response with its head.
        m_state = length == 0 ? State::Done : State::Body;
    } else {
        m_untilClose = true;
        // The connection's end is the body's end, so it cannot carry another response.
        m_keepAlive = false;
        m_state = State::Body;
    }
    return true;
}

bool HttpResponseParser::parseChunkSize(const QByteArray& line)
{
    // chunk-size [; extensions]
    const qsizetype extension = line.indexOf(';');
    const QByteArray digits = (extension < 0 ? line : line.left(extension)).trimmed();
    // At most 15 hex digits stays below 16^15, far inside a qint64.
    if (digits.isEmpty() || digits.size() > 15) {
        fail(QStringLiteral("bad chunk size"));
        return false;
    }
    qint64 size = 0;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else {
            fail(QStringLiteral("bad chunk size"));
            return false;
        }
        // "1a" gives 1 then 1 * 16 + 10 = 26.
        size = size * 16 + v;
    }
    if (size == 0) {
        // The trailer gets a fresh byte budget of its own.
        m_headerBytes = 0;
        m_state = State::Trailers;
    } else {
        m_remaining = size;
        m_state = State::ChunkData;
    }
    return true;
}

void HttpResponseParser::fail(const QString& text)
{
    m_state = State::Failed;
    m_error = text;
    // After a failure the position in the stream is unknown, so the connection is never reused.
    m_keepAlive = false;
}
