// The streaming SHA-256 that checks files as they are read or written: known answers, any split
// into chunks, and whole files.

#include "FileBytes.h"
#include "Sha256Stream.h"
#include "Sodium.h"

#include <QTemporaryDir>
#include <QtTest>

class tst_Sha256Stream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // FIPS 180-2, appendix B (and the empty message), fed in chunks that cut the 64-byte blocks
    // everywhere: one byte at a time, around a block's end, and whole.
    void knownAnswers_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("digest");
        QTest::addColumn<int>("chunk");

        const struct
        {
            const char* name;
            QByteArray message;
            const char* digest;
        } vectors[] = {
            {"empty", QByteArray(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
            {"a million a", QByteArray(1000000, 'a'),
             "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        };
        for (const auto& v : vectors) {
            for (const int chunk : {1, 63, 64, 65, 1 << 20}) {
                if (chunk == 1 && v.message.size() > 1000)
                    continue;
                QTest::addRow("%s, chunks of %d", v.name, chunk)
                    << v.message << QByteArray::fromHex(v.digest) << chunk;
            }
        }
    }

    void knownAnswers()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, digest);
        QFETCH(int, chunk);

        Sha256Stream stream;
        for (qsizetype pos = 0; pos < message.size(); pos += chunk)
            stream.addData(QByteArrayView(message).sliced(pos, qMin<qsizetype>(chunk, message.size() - pos)));
        QCOMPARE(stream.result(), digest);
        QCOMPARE(Sodium::sha256(message), digest);
        // A result starts the stream over.
        stream.addData(message);
        QCOMPARE(stream.result(), digest);
    }

    void resetForgetsWhatWasAdded()
    {
        Sha256Stream stream;
        stream.addData("something else");
        stream.reset();
        stream.addData("abc");
        QCOMPARE(stream.result().toHex(),
                 QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    }

    void wholeFiles()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Larger than the read chunk, and not a multiple of it.
        QByteArray content(600 * 1024 + 7, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char((i * 131) >> 3);
        const QString path = dir.filePath(QStringLiteral("file"));
        QVERIFY(FileBytes::write(path, content));
        QByteArray digest;
        QString error;
        QVERIFY2(Sha256Stream::ofFile(path, digest, &error), qPrintable(error));
        QCOMPARE(digest, Sodium::sha256(content));

        QVERIFY(!Sha256Stream::ofFile(dir.filePath(QStringLiteral("missing")), digest, &error));
        QVERIFY2(error.contains(QStringLiteral("cannot open")), qPrintable(error));
        // A folder opens but cannot be read.
        QVERIFY(!Sha256Stream::ofFile(dir.path(), digest, &error));
        QVERIFY(!error.isEmpty());
    }
};

QTEST_APPLESS_MAIN(tst_Sha256Stream)
#include "tst_sha256stream.moc"
