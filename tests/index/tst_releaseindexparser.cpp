// The release index's text form: what the parser reads, what the writer writes, and the inputs
// it must refuse whole (the index is hostile input even when its signature verifies).

#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"
#include "ReleaseIndexWriter.h"

#include <QtTest>

namespace {
// Sixty-four copies of one character, the text form of a SHA-256 digest when fill is a digit or a
// to f. The refusal rows also pass 'A' and 'g' to build upper-case and non-hex digests.
QByteArray hex(char fill)
{
    return QByteArray(64, fill);
}

// The 32 raw bytes that hex(fill) spells, so '1' gives 32 bytes of 0x11. A parsed index holds
// digests in this form, not as text.
QByteArray digest(char fill)
{
    return QByteArray::fromHex(hex(fill));
}

// A well-formed index, line by line; the table's rows change one thing in it.
QByteArrayList validLines()
{
    // The rows address these lines by position: 0 is the header, 1 the type, 2 the version, 3 the
    // ini record, 4 the plain file and 5 the packed file. The packed fields are path, packed size,
    // packed digest, unpacked size and unpacked digest, as readsEveryField checks.
    return {"kv3-index 1",
            "type Kelvaro3",
            "version 3012",
            "ini 275 " + hex('1'),
            "file files/kv3client 70000 " + hex('2'),
            "packed files/lib/libcore.so.gz 3391 " + hex('3') + " 300000 " + hex('4')};
}

// The last line gets a line feed too. Without it, the parser reports the text as cut short.
QByteArray text(const QByteArrayList& lines)
{
    return lines.join('\n') + '\n';
}

// Swaps one line by its position in validLines. For example, withLine(3, ...) changes only the ini
// record.
QByteArray withLine(int index, const QByteArray& line)
{
    QByteArrayList lines = validLines();
    lines[index] = line;
    return text(lines);
}

QByteArray withExtra(const QByteArray& line)
{
    return text(validLines() << line);
}
} // namespace

// Lets an Entry serve as a column in a QTest data table.
Q_DECLARE_METATYPE(ReleaseIndex::Entry)

class tst_ReleaseIndexParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsEveryField()
    {
        ReleaseIndex index;
        QString error;
        QVERIFY2(ReleaseIndexParser::parse(text(validLines()), index, &error), qPrintable(error));
        QCOMPARE(index.clientType(), QStringLiteral("Kelvaro3"));
        QCOMPARE(index.version(), 3012);
        QCOMPARE(index.iniSize(), 275);
        QCOMPARE(index.iniSha256(), digest('1'));
        // Only the file and packed lines become entries; the header, type, version and ini lines
        // do not.
        QCOMPARE(index.entries().size(), 2);

        const ReleaseIndex::Entry* plain = index.entry(QStringLiteral("files/kv3client"));
        QVERIFY(plain);
        QCOMPARE(plain->size, 70000);
        QCOMPARE(plain->sha256, digest('2'));
        QVERIFY(!plain->packed);

        // A packed entry is found under its packed name, ".gz" included.
        const ReleaseIndex::Entry* packed = index.entry(QStringLiteral("files/lib/libcore.so.gz"));
        QVERIFY(packed);
        QVERIFY(packed->packed);
        QCOMPARE(packed->size, 3391);
        QCOMPARE(packed->sha256, digest('3'));
        QCOMPARE(packed->unpackedSize, 300000);
        QCOMPARE(packed->unpackedSha256, digest('4'));

        // Lookup is by the exact path below the version directory.
        QVERIFY(!index.entry(QStringLiteral("files/lib/libcore.so")));
        // Nor does a path match by its last component alone.
        QVERIFY(!index.entry(QStringLiteral("kv3client")));
    }

    // Whatever the writer writes reads back as the same index, and the same index always gives
    // the same bytes: names that need escapes, sizes at the ends of their range, patch records.
    void writerAndParserAgree_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArrayList>("patch");

        QTest::newRow("plain") << QStringLiteral("files/a.txt") << QStringLiteral("Kelvaro3") << qint64(0)
                               << QByteArrayList();
        QTest::newRow("space, hash and percent")
            << QStringLiteral("files/data/a b#c 100%.txt") << QStringLiteral("Kelvaro 3") << qint64(1)
            << QByteArrayList();
        // The tab and the line feed in the name must be escaped to pass the byte check at the end.
        // The size has 18 digits, the longest a size may have (the row of 19 digits is refused).
        QTest::newRow("non-ASCII and control characters")
            << QStringLiteral("files/données/\u00fc\tx\ny") << QStringLiteral("K\u00e9lvaro")
            << qint64(999999999999999999) << QByteArrayList();
        // The packed entry's path is this one and ".gz": 4,096 bytes, the cap, in both rows; escapes
        // make the second's field three times as long as its name.
        QTest::newRow("path at the cap")
            << QStringLiteral("files/") + QString(ReleaseIndexParser::kMaxPathBytes - 9, QLatin1Char('p'))
            << QStringLiteral("Kelvaro3") << qint64(5) << QByteArrayList();
        // With a cap of 4096: (4096 - 5) / 2 = 2045 characters of two UTF-8 bytes each gives 2 +
        // 4090 + 1 = 4093 bytes, and ".gz" makes 4096. The escaped field is far longer than 4096,
        // so this row passing shows the path cap counts decoded bytes.
        QTest::newRow("escaped path at the cap")
            << QStringLiteral("f/") + QString((ReleaseIndexParser::kMaxPathBytes - 5) / 2, QChar(0x00fc))
                + 'x'
            << QStringLiteral("Kelvaro3") << qint64(5) << QByteArrayList();
        // A record's first field names its kind; the writer refuses a record whose first field is
        // not "patch".
        QTest::newRow("patch records")
            << QStringLiteral("files/x") << QStringLiteral("Kelvaro3") << qint64(42)
            << QByteArrayList {"patch", "files/x", "base=" + hex('a'), "zstd"};
    }

    void writerAndParserAgree()
    {
        QFETCH(QString, path);
        QFETCH(QString, type);
        QFETCH(qint64, size);
        QFETCH(QByteArrayList, patch);

        ReleaseIndex index;
        index.setClientType(type);
        // The largest int, the top of the version's range; "version over int" shows one more is
        // refused.
        index.setVersion(2147483647);
        // The ini size reuses the row's size, so it too reaches both ends of the size range.
        index.setIni(size, digest('e'));
        QVERIFY(index.addEntry(ReleaseIndex::Entry::plain(path, size, digest('5'))));
        // Appending ".gz" keeps the two paths distinct, so addEntry takes both.
        QVERIFY(index.addEntry(ReleaseIndex::Entry::packedFile(path + QStringLiteral(".gz"), 7, digest('6'),
                                                               size, digest('7'))));
        // A second record follows, so the comparison also covers several records and their order.
        if (!patch.isEmpty()) {
            index.addPatchRecord(patch);
            index.addPatchRecord({"patch", "second"});
        }

        QByteArray written;
        QString error;
        QVERIFY2(ReleaseIndexWriter::write(index, written, &error), qPrintable(error));
        ReleaseIndex read;
        QVERIFY2(ReleaseIndexParser::parse(written, read, &error), qPrintable(error + '\n' + written));
        // The patch records are compared on their own as well as through ==.
        QVERIFY(read == index);
        QCOMPARE(read.patchRecords(), index.patchRecords());
        QByteArray again;
        QVERIFY(ReleaseIndexWriter::write(read, again, &error));
        // A second write of what was read gives identical bytes, so each index has exactly one
        // text.
        QCOMPARE(again, written);
        // Every byte of the text is printable ASCII or a line feed: a name cannot break a line.
        for (const char c : std::as_const(written))
            QVERIFY2(c == '\n' || (c >= '!' && c <= '~') || c == ' ', written.constData());
    }

    // Each row pairs an input with a piece of the error text the refusal must contain.
    void refusesHostileInput_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("reason");

        const QByteArray valid = text(validLines());
        QTest::newRow("empty") << QByteArray() << QStringLiteral("empty");
        QByteArray oversized = valid;
        // Pads the valid text to exactly kMaxBytes + 1 bytes, one over the cap: valid.size() +
        // (kMaxBytes - valid.size() + 1).
        oversized += QByteArray(ReleaseIndexParser::kMaxBytes - valid.size() + 1, 'x');
        QTest::newRow("over the size cap") << oversized << QStringLiteral("more than the");
        // Dropping the final line feed counts as cut short. So does ending twenty bytes early,
        // inside the packed line's last digest, which shows the missing line end is reported
        // rather than the bad digest.
        QTest::newRow("cut short") << valid.chopped(1) << QStringLiteral("cut short");
        QTest::newRow("cut inside a digest") << valid.chopped(20) << QStringLiteral("cut short");
        // A carriage return is not printable ASCII, so the byte check refuses the whole text
        // before any line is read.
        QTest::newRow("CRLF line ends")
            << QByteArray(valid).replace("\n", "\r\n") << QStringLiteral("printable ASCII");
        QTest::newRow("a product ini") << QByteArray("type=Kelvaro3\nversion=3012\n\n[files]\na=b::1\n")
                                       << QStringLiteral("not a release index");
        // The header's number must be exactly 1. A later number gets its own message, and a
        // leading zero is refused as malformed.
        QTest::newRow("later format") << withLine(0, "kv3-index 2") << QStringLiteral("format version 2");
        QTest::newRow("format with a leading zero")
            << withLine(0, "kv3-index 01") << QStringLiteral("bad format version");
        // Dropping the type line makes the version the second line; error lines count from 1.
        QTest::newRow("no type line") << text(validLines().mid(0, 1) + validLines().mid(2))
                                      << QStringLiteral("line 2: expected \"type NAME\"");
        QTest::newRow("type of two words") << withLine(1, "type Kelvaro 3") << QStringLiteral("type NAME");
        // A version must be a positive decimal that fits an int, with no sign and no leading zero.
        QTest::newRow("version 0") << withLine(2, "version 0") << QStringLiteral("version N");
        QTest::newRow("version over int") << withLine(2, "version 2147483648") << QStringLiteral("version N");
        QTest::newRow("negative version") << withLine(2, "version -3012") << QStringLiteral("version N");
        QTest::newRow("version with a leading zero")
            << withLine(2, "version 03012") << QStringLiteral("version N");
        QTest::newRow("records out of order")
            << text({validLines().at(0), validLines().at(2), validLines().at(1)})
            << QStringLiteral("type NAME");
        // Text that ends after the version, with no ini line, is refused as cut short.
        QTest::newRow("no ini line") << text(validLines().mid(0, 3)) << QStringLiteral("cut short");
        // Digests must be exactly 64 lower-case hex digits.
        QTest::newRow("upper-case hex")
            << withLine(3, "ini 275 " + hex('A')) << QStringLiteral("ini SIZE SHA256");
        QTest::newRow("short digest")
            << withLine(3, "ini 275 " + hex('1').chopped(1)) << QStringLiteral("ini SIZE SHA256");
        QTest::newRow("long digest") << withLine(3, "ini 275 " + hex('1') + '1')
                                     << QStringLiteral("ini SIZE SHA256");
        QTest::newRow("non-hex digest")
            << withLine(3, "ini 275 " + hex('g')) << QStringLiteral("ini SIZE SHA256");
        // A size must have no leading zero and no sign, and at most 18 digits; 1000000000000000000
        // has 19.
        QTest::newRow("size with a leading zero") << withLine(4, "file files/kv3client 070000 " + hex('2'))
                                                  << QStringLiteral("file PATH SIZE SHA256");
        QTest::newRow("size of 19 digits")
            << withLine(4, "file files/kv3client 1000000000000000000 " + hex('2'))
            << QStringLiteral("file PATH SIZE SHA256");
        QTest::newRow("size with a sign") << withLine(4, "file files/kv3client +70000 " + hex('2'))
                                          << QStringLiteral("file PATH SIZE SHA256");
        // Plain and packed entries share one set of paths, and the error names the line of the
        // second listing.
        QTest::newRow("path listed twice") << withExtra("file files/kv3client 1 " + hex('9'))
                                           << QStringLiteral("line 7: files/kv3client is listed twice");
        QTest::newRow("same path packed and plain")
            << withExtra("packed files/kv3client 1 " + hex('9') + " 2 " + hex('8'))
            << QStringLiteral("listed twice");
        // A percent escape is refused where the byte could stand as itself, where its hex is
        // lower-case, where it is cut short, and where it decodes to NUL. It is also refused where
        // the decoded bytes are not UTF-8, are an overlong form, or encode a surrogate.
        QTest::newRow("needless escape")
            << withExtra("file files/%41 1 " + hex('9')) << QStringLiteral("file PATH");
        QTest::newRow("lower-case escape")
            << withExtra("file files/%c3%a9 1 " + hex('9')) << QStringLiteral("file PATH");
        QTest::newRow("escaped NUL") << withExtra("file files/a%00b 1 " + hex('9'))
                                     << QStringLiteral("file PATH");
        QTest::newRow("escape cut short")
            << withExtra("file files/a%2 1 " + hex('9')) << QStringLiteral("file PATH");
        QTest::newRow("not UTF-8") << withExtra("file files/%FF 1 " + hex('9'))
                                   << QStringLiteral("file PATH");
        QTest::newRow("overlong UTF-8")
            << withExtra("file files/%C0%AF 1 " + hex('9')) << QStringLiteral("file PATH");
        QTest::newRow("UTF-16 surrogate")
            << withExtra("file files/%ED%A0%80 1 " + hex('9')) << QStringLiteral("file PATH");
        // A raw byte above ASCII fails the byte check, not the path check.
        QTest::newRow("raw byte above ASCII")
            << withExtra("file files/\xc3\xa9 1 " + hex('9')) << QStringLiteral("printable ASCII");
        QTest::newRow("path over 4096 bytes")
            << withExtra("file " + QByteArray(ReleaseIndexParser::kMaxPathBytes + 1, 'p') + " 1 " + hex('9'))
            << QStringLiteral("file PATH");
        // "patch " plus kMaxLineBytes bytes is over the line cap, whatever the line's content.
        QTest::newRow("line over the cap")
            << withExtra("patch " + QByteArray(ReleaseIndexParser::kMaxLineBytes, 'p'))
            << QStringLiteral("line 7: longer than");
        // Fields are separated by exactly one space: no doubled space, no trailing space, no tab.
        QTest::newRow("two spaces") << withLine(4, "file  files/kv3client 70000 " + hex('2'))
                                    << QStringLiteral("single spaces");
        QTest::newRow("trailing space")
            << withLine(4, "file files/kv3client 70000 " + hex('2') + ' ') << QStringLiteral("single spaces");
        QTest::newRow("tab between fields")
            << withLine(4, "file\tfiles/kv3client 70000 " + hex('2')) << QStringLiteral("single spaces");
        // An empty line in the middle of the text is refused; withExtra still ends the text with a
        // line feed.
        QTest::newRow("empty line") << withExtra("") << QStringLiteral("line 7: not fields");
        // Each record kind has a fixed field count: too few or too many is refused.
        QTest::newRow("packed without its unpacked digest")
            << withLine(5, "packed files/lib/libcore.so.gz 3391 " + hex('3') + " 300000")
            << QStringLiteral("packed PATH SIZE SHA256 USIZE USHA256");
        QTest::newRow("file with packed fields")
            << withLine(4, "file files/kv3client 70000 " + hex('2') + " 1 " + hex('4'))
            << QStringLiteral("file PATH SIZE SHA256");
        // After the ini line, only entries and patch records may appear, so a second ini is an
        // unknown record there.
        QTest::newRow("unknown record")
            << withExtra("delete files/old") << QStringLiteral("unknown record \"delete\"");
        QTest::newRow("second ini line")
            << withExtra("ini 275 " + hex('1')) << QStringLiteral("unknown record \"ini\"");
        // Once a patch record appears, no entry may follow it.
        QTest::newRow("file after the patch list") << text(validLines() << "patch x"
                                                                        << "file files/late 1 " + hex('9'))
                                                   << QStringLiteral("after the patch list");
        QTest::newRow("empty patch record") << withExtra("patch") << QStringLiteral("patch record");
        // kMaxPatchFields fields after the word "patch" are too many.
        QTest::newRow("patch record of too many fields")
            << withExtra("patch" + QByteArray(" f").repeated(ReleaseIndexParser::kMaxPatchFields))
            << QStringLiteral("patch record");
    }

    // The index is set up first, so the checks can show that a refused parse is all or nothing.
    void refusesHostileInput()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, reason);

        // What a refused parse leaves behind is the index as it was.
        ReleaseIndex index;
        index.setClientType(QStringLiteral("before"));
        QString error;
        QVERIFY(!ReleaseIndexParser::parse(input, index, &error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        QCOMPARE(index.clientType(), QStringLiteral("before"));
        // No entry read before the failing line survives the refusal.
        QVERIFY(index.entries().isEmpty());
    }

    // The writer refuses what the parser would refuse, where the maker sees it.
    void writerRefusesWhatCannotBeRead_data()
    {
        QTest::addColumn<ReleaseIndex::Entry>("entry");
        QTest::addColumn<QByteArrayList>("patch");

        // addEntry accepts each of these entries, so only the writer's checks can stop them.
        QTest::newRow("short digest")
            << ReleaseIndex::Entry::plain(QStringLiteral("files/a"), 1, digest('1').chopped(1))
            << QByteArrayList();
        QTest::newRow("negative size")
            << ReleaseIndex::Entry::plain(QStringLiteral("files/a"), -1, digest('1')) << QByteArrayList();
        QTest::newRow("empty path") << ReleaseIndex::Entry::plain(QString(), 1, digest('1'))
                                    << QByteArrayList();
        QTest::newRow("packed without its digest")
            << ReleaseIndex::Entry::packedFile(QStringLiteral("files/a.gz"), 1, digest('1'), 2, QByteArray())
            << QByteArrayList();
        // A space inside a field would split it in two when read back.
        QTest::newRow("patch record with a space")
            << ReleaseIndex::Entry::plain(QStringLiteral("files/a"), 1, digest('1'))
            << QByteArrayList {"patch", "a b"};
        QTest::newRow("patch record of another kind")
            << ReleaseIndex::Entry::plain(QStringLiteral("files/a"), 1, digest('1'))
            << QByteArrayList {"file", "x"};
    }

    void writerRefusesWhatCannotBeRead()
    {
        QFETCH(ReleaseIndex::Entry, entry);
        QFETCH(QByteArrayList, patch);

        ReleaseIndex index;
        index.setClientType(QStringLiteral("Kelvaro3"));
        index.setVersion(1);
        index.setIni(10, digest('0'));
        QVERIFY(index.addEntry(entry));
        if (!patch.isEmpty())
            index.addPatchRecord(patch);
        // Preset so the comparison below shows a refused write leaves the output buffer as it was.
        QByteArray written = "untouched";
        QString error;
        QVERIFY(!ReleaseIndexWriter::write(index, written, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(written, QByteArray("untouched"));
    }

    // The first entry for a path stays; the second is refused and changes nothing.
    void addEntryRefusesASecondEntryForAPath()
    {
        ReleaseIndex index;
        QVERIFY(index.addEntry(ReleaseIndex::Entry::plain(QStringLiteral("files/a"), 1, digest('1'))));
        QVERIFY(!index.addEntry(ReleaseIndex::Entry::plain(QStringLiteral("files/a"), 2, digest('2'))));
        QCOMPARE(index.entries().size(), 1);
        QCOMPARE(index.entry(QStringLiteral("files/a"))->size, 1);
    }
};

// No application object is needed, since the tests touch no event loop or files.
QTEST_APPLESS_MAIN(tst_ReleaseIndexParser)
#include "tst_releaseindexparser.moc"
