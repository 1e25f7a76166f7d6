/*
 * Checks HttpResponseParser against byte arrays holding HTTP/1.x responses, well formed and
 * malformed. Each input is fed twice, once in a single call and once a byte per call, so a result
 * must not depend on how the bytes are split. feed() returns how many bytes it consumed and
 * appends decoded body bytes to the array it is given. endOfStream() reports that the connection
 * closed, which completes a close-delimited body or fails an unfinished response. The tests then
 * read completion, failure, status, body, keep-alive and head state.
 */
#include "HttpResponseParser.h"

#include <QTest>

// The response reader against what well-behaved and hostile mirrors send, fed whole and one byte
// at a time (a response may arrive in any split).
class tst_HttpResponseParser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void framing_data();
    void framing();
    void refused_data();
    void refused();
    void stopsAtTheEndOfItsResponse();
    void closedConnection_data();
    void closedConnection();
};

namespace {
// Parser state captured by parse(): used is the sum of what feed() returned, and body collects the
// decoded body.
struct Outcome
{
    bool complete = false;
    bool failed = false;
    int status = 0;
    QByteArray body;
    qsizetype used = 0;
};

// In byte mode, feeding stops once the parser completes or fails, so used counts only bytes
// offered up to that point. Whole mode makes one feed() call. When thenClose is set, endOfStream()
// runs before the state is read, so a truncated response shows as failed.
Outcome parse(const QByteArray& input, bool byteByByte, bool thenClose = false)
{
    HttpResponseParser parser;
    Outcome outcome;
    if (byteByByte) {
        for (qsizetype i = 0; i < input.size() && !parser.isComplete() && !parser.hasFailed(); ++i)
            outcome.used += parser.feed(input.constData() + i, 1, &outcome.body);
    } else {
        outcome.used = parser.feed(input.constData(), input.size(), &outcome.body);
    }
    if (thenClose)
        parser.endOfStream();
    outcome.complete = parser.isComplete();
    outcome.failed = parser.hasFailed();
    outcome.status = parser.status();
    return outcome;
}
} // namespace

void tst_HttpResponseParser::framing_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("close"); // the connection ends after the input
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Whether the connection may carry another request after this response.
    QTest::addColumn<bool>("keepAlive");

    QTest::newRow("content length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                                    << false << 200 << QByteArray("hello") << true;
    QTest::newRow("empty body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false << 200
                                << QByteArray() << true;
    // A bare line feed is accepted as a line end wherever CRLF is.
    QTest::newRow("bare line feeds") << QByteArray("HTTP/1.1 200 OK\nContent-Length: 2\n\nab") << false << 200
                                     << QByteArray("ab") << true;
    // The chunk extension and the trailer are dropped. Chunk sizes are hex, so "A" means 10 bytes:
    // a space and nine digits. That gives a 15-byte body: "hello", a space, then "012345678".
    QTest::newRow("chunks with extension and trailer")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=x\r\nhello\r\n"
                      "A\r\n 012345678\r\n0\r\nX-Trailer: 1\r\n\r\n")
        << false << 200 << QByteArray("hello 012345678") << true;
    // With neither a length nor chunks, the body runs until endOfStream(), so the connection
    // cannot be reused.
    QTest::newRow("until the connection closes") << QByteArray("HTTP/1.1 200 OK\r\n\r\nrest of it") << true
                                                 << 200 << QByteArray("rest of it") << false;
    QTest::newRow("interim response skipped")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz") << false
        << 200 << QByteArray("z") << true;
    QTest::newRow("not found with body")
        << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!") << false << 404
        << QByteArray("no!") << true;
    // A 204 has no body even though it declares a length, so the response completes right after
    // its head.
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n") << false
                                << 204 << QByteArray() << true;
    QTest::newRow("connection close")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nq") << false << 200
        << QByteArray("q") << false;
    // HTTP/1.0 keeps the connection only when Connection: Keep-Alive is sent.
    QTest::newRow("HTTP/1.0 without keep-alive")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nq") << false << 200 << QByteArray("q")
        << false;
    QTest::newRow("HTTP/1.0 with keep-alive")
        << QByteArray("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nq") << false
        << 200 << QByteArray("q") << true;
    QTest::newRow("same length twice")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab") << false << 200
        << QByteArray("ab") << true;
    QByteArray interim;
    // Exactly maxInterimResponses interim heads pass; the flood row adds one more and is refused.
    for (int i = 0; i < HttpResponseParser::maxInterimResponses; ++i)
        interim += "HTTP/1.1 100 Continue\r\n\r\n";
    QTest::newRow("interim responses up to the limit")
        << (interim + "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz") << false << 200 << QByteArray("z")
        << true;
    // Well past the framing allowance: the shortest framing of one-byte chunks is within bounds.
    QByteArray tiny("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk carries 5 bytes of framing ("1\r\n" and "\r\n") per data byte, the least possible
    // framing. It must pass even over 20000 chunks.
    for (int i = 0; i < 20000; ++i)
        tiny += "1\r\ny\r\n";
    QTest::newRow("one-byte chunks") << (tiny + "0\r\n\r\n") << false << 200 << QByteArray(20000, 'y')
                                     << true;
    // The chunks count; a connection that carried both is not trusted with another request.
    QTest::newRow("chunks beside a length") << QByteArray(
        "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n")
                                            << false << 200 << QByteArray("x") << false;
}

void tst_HttpResponseParser::framing()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, close);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, keepAlive);

    // A fresh parser for each mode. In byte mode every call must consume its single byte, because
    // each input ends exactly where its response ends.
    for (const bool byteByByte : {false, true}) {
        HttpResponseParser parser;
        QByteArray received;
        if (byteByByte) {
            for (qsizetype i = 0; i < input.size(); ++i)
                QCOMPARE(parser.feed(input.constData() + i, 1, &received), 1);
        } else {
            QCOMPARE(parser.feed(input.constData(), input.size(), &received), input.size());
        }
        if (close)
            parser.endOfStream();
        QVERIFY2(parser.isComplete(), qPrintable(parser.errorText()));
        QCOMPARE(parser.status(), status);
        QCOMPARE(received, body);
        QCOMPARE(parser.keepAlive(), keepAlive);
    }
}

void tst_HttpResponseParser::refused_data()
{
    QTest::addColumn<QByteArray>("input");
    // Whether the final response's head was accepted before the failure. When it was not, the
    // reader must see no head at all: a status 0 would pass for the mirror's answer.
    QTest::addColumn<bool>("headAccepted");

    // Not an HTTP status line at all, so the parser fails before any head.
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << false;
    // A leading empty line before the status line is refused, not skipped.
    QTest::newRow("stray line end") << QByteArray("\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                                    << false;
    QTest::newRow("HTTP/2 status line") << QByteArray("HTTP/2 200 OK\r\n\r\n") << false;
    QTest::newRow("status not a number") << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << false;
    // A 101 status is refused rather than skipped like the 100 interim responses.
    QTest::newRow("switching protocols") << QByteArray("HTTP/1.1 101 Switching\r\n\r\n") << false;
    // Content-Length must be plain decimal digits that fit. A sign, an overflow, a list or
    // differing duplicates are each refused.
    QTest::newRow("negative length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n") << false;
    QTest::newRow("length with sign")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello") << false;
    QTest::newRow("length too large")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n") << false;
    QTest::newRow("two lengths") << QByteArray(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc")
                                 << false;
    QTest::newRow("length list") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nab") << false;
    // Any transfer coding other than chunked alone is refused.
    QTest::newRow("packed on the way")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n") << false;
    // These fail inside the body, after the head was accepted, so headComplete stays true.
    QTest::newRow("chunk size not hex")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << true;
    QTest::newRow("chunk size overflow")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n") << true;
    // The byte after the one-byte chunk data must start a line end; the extra "y" fails the parse.
    QTest::newRow("chunk without its line end")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n0\r\n\r\n") << true;
    QTest::newRow("folded header line")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\r\n continued\r\n\r\n") << false;
    QTest::newRow("header name with space") << QByteArray("HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n") << false;
    // A bare CR inside a value is refused. It is not taken as a line end, which would expose the
    // conflicting Content-Length that follows.
    QTest::newRow("bare CR in a header value")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 9\r\nContent-Length: 0\r\n\r\n") << false;
    // The explicit size keeps the NUL and the bytes after it: 17 + 10 + 19 + 2 = 48.
    QTest::newRow("NUL in a header value")
        << QByteArray("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n", 48) << false;
    QTest::newRow("bare CR in the reason phrase")
        << QByteArray("HTTP/1.1 200 OK\rX\r\nContent-Length: 0\r\n\r\n") << false;
    // Sized likewise to keep the NUL in the reason phrase: 17 + 20 + 2 = 39.
    QTest::newRow("NUL in the reason phrase")
        << QByteArray("HTTP/1.1 200 O\0K\r\nContent-Length: 0\r\n\r\n", 39) << false;
    // The value alone is maxLineLength bytes, so the whole line exceeds the limit.
    QTest::newRow("header line too long")
        << (QByteArray("HTTP/1.1 200 OK\r\nX-Long: ") + QByteArray(HttpResponseParser::maxLineLength, 'a')
            + "\r\n\r\n")
        << false;
    QByteArray many("HTTP/1.1 200 OK\r\n");
    // The loop runs maxHeaderLines + 1 times, one line past the limit.
    for (int i = 0; i <= HttpResponseParser::maxHeaderLines; ++i)
        many += "X-" + QByteArray::number(i) + ": v\r\n";
    QTest::newRow("too many header lines") << (many + "\r\n") << false;
    QByteArray large("HTTP/1.1 200 OK\r\n");
    // Twenty lines of over 4000 bytes each, more than 80000 bytes in all, exceed the head size
    // limit.
    for (int i = 0; i < 20; ++i)
        large += "X-" + QByteArray::number(i) + ": " + QByteArray(4000, 'v') + "\r\n";
    QTest::newRow("header too large") << (large + "\r\n") << false;
    QByteArray trailer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
    for (int i = 0; i < 20; ++i)
        trailer += "X-" + QByteArray::number(i) + ": " + QByteArray(4000, 'v') + "\r\n";
    // The trailer is measured too. The head was already accepted, and the input has no final blank
    // line, so only the size limit can fail it.
    QTest::newRow("endless trailer") << trailer << true;

    const QByteArray final("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz");
    QByteArray flood;
    for (int i = 0; i <= HttpResponseParser::maxInterimResponses; ++i)
        flood += "HTTP/1.1 100 Continue\r\n\r\n";
    QTest::newRow("interim responses without end") << (flood + final) << false;
    // Each interim head is within the limits; together they are not.
    QByteArray heavy;
    // Four heads of five 4000-byte lines each. Every head alone is within limits, but over 80000
    // bytes together are refused.
    for (int i = 0; i < 4; ++i) {
        heavy += "HTTP/1.1 103 Early Hints\r\n";
        for (int j = 0; j < 5; ++j)
            heavy += "Link: " + QByteArray(4000, 'l') + "\r\n";
        heavy += "\r\n";
    }
    QTest::newRow("interim heads too large together") << (heavy + final) << false;

    const QByteArray chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The extension pushes the chunk-size line past maxChunkLineLength.
    QTest::newRow("chunk-size line too long")
        << (chunked + "1;" + QByteArray(HttpResponseParser::maxChunkLineLength, 'e') + "\r\nx\r\n0\r\n\r\n")
        << true;
    QByteArray drowned = chunked;
    // Each chunk line stays short, but every 1000-byte extension frames a single data byte. Unlike
    // the one-byte-chunk row, framing outweighs data.
    for (int i = 0; i < 100; ++i)
        drowned += "1;" + QByteArray(1000, 'e') + "\r\nx\r\n";
    QTest::newRow("chunk extensions outweigh the data") << (drowned + "0\r\n\r\n") << true;
}

void tst_HttpResponseParser::refused()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, headAccepted);
    for (const bool byteByByte : {false, true}) {
        HttpResponseParser parser;
        QByteArray body;
        bool sawHead = false;
        // Byte mode offers one byte per call. Whole mode offers the rest in one call, which ends
        // the loop.
        for (qsizetype i = 0; i < input.size() && !parser.isComplete() && !parser.hasFailed();) {
            const qsizetype step = byteByByte ? 1 : input.size() - i;
            const qsizetype used = parser.feed(input.constData() + i, step, &body);
            // feed() may consume fewer bytes than offered, never more, and never a negative count.
            QVERIFY(used >= 0 && used <= step);
            i += byteByByte ? 1 : step;
            // Records whether headComplete was ever true during feeding. Together with the final
            // check, a refused head must never have been reported as complete, and an accepted one
            // must stay complete after the failure.
            sawHead = sawHead || parser.headComplete();
        }
        QVERIFY2(parser.hasFailed(), byteByByte ? "fed byte by byte" : "fed whole");
        QVERIFY(!parser.isComplete());
        QVERIFY(!parser.errorText().isEmpty());
        QCOMPARE(sawHead, headAccepted);
        QCOMPARE(parser.headComplete(), headAccepted);
    }
}

void tst_HttpResponseParser::stopsAtTheEndOfItsResponse()
{
    // What follows the response is the connection's, for the next one (or a reason to close).
    const QByteArray first("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    // The start of a second status line follows the first response and must be left unconsumed.
    const QByteArray input = first + "HTTP/1.1 200 OK\r\n";
    const Outcome outcome = parse(input, false);
    QVERIFY(outcome.complete);
    // Consumption stops exactly at the end of the first body, so the caller keeps the rest.
    QCOMPARE(outcome.used, first.size());
    QCOMPARE(outcome.body, QByteArray("abc"));
}

void tst_HttpResponseParser::closedConnection_data()
{
    QTest::addColumn<QByteArray>("input");
    // The connection closes before any byte arrives.
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("in the header") << QByteArray("HTTP/1.1 200 OK\r\nContent-Le");
    QTest::newRow("short body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    QTest::newRow("in a chunk") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
    // The terminating zero-size chunk never arrives.
    QTest::newRow("before the last chunk")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n");
}

// endOfStream() on an unfinished response must fail it, never complete it.
void tst_HttpResponseParser::closedConnection()
{
    QFETCH(QByteArray, input);
    const Outcome outcome = parse(input, false, true);
    QVERIFY(outcome.failed);
    QVERIFY(!outcome.complete);
}

QTEST_APPLESS_MAIN(tst_HttpResponseParser)
#include "tst_httpresponseparser.moc"
