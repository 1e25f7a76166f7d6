// Ed25519 keys and signatures of the release index, and the whole check an updater makes before it
// trusts an index: a table of hostile and faulty indexes, key rotation, and the per-file checks
// that catch a file whose MD5 matches the signed product ini while its content is another.

#include "IndexBinding.h"
#include "IndexPublicKey.h"
#include "IndexSignatureFile.h"
#include "IndexSigningKey.h"
#include "IndexVerifier.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"
#include "ReleaseIndexWriter.h"
#include "Sodium.h"
#include "TrustedIndex.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {
// Tests the signing and checking of a release index: Ed25519 keys read from their file text,
// IndexVerifier weighing a signature file against a set of trusted public keys, and
// TrustedIndex::load, which adds parsing and a match against the expected type, version and
// product ini. The helpers below build index text with ReleaseIndexWriter and signature files with
// IndexSignatureFile, signed by the fixture's three generated keys. In each data function a row
// changes one input and names a piece of the expected refusal reason, and an empty reason means
// the row must be accepted.
const QString kType = QStringLiteral("Kelvaro3");
// These must agree with the header of kIni and with the arguments given to TrustedIndex::load; the
// "other version" and "other client type" rows differ from them on purpose.
constexpr int kVersion = 3012;
const QByteArray kIni = "type=Kelvaro3\nversion=3012\n\n[files]\nkv3client=0123::5\n";

// The two 128-byte messages of the MD5 collision in md5-collision-pair.txt.
QByteArrayList collisionPair()
{
    // The path is joined at compile time from KV3_SOURCE_DIR, so the fixture is read from the
    // source tree wherever the test runs.
    QFile file(QStringLiteral(KV3_SOURCE_DIR "/tests/index/md5-collision-pair.txt"));
    QByteArrayList pair;
    // A file that cannot be opened gives an empty list; fileChecks_data then fails its size check
    // of 2 before any row uses the pair.
    if (!file.open(QIODevice::ReadOnly))
        return pair;
    const QByteArrayList lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // Blank lines and lines starting with '#' are skipped, and every other line is read as
        // hex, so each message must sit on a single line of the fixture.
        if (!line.isEmpty() && !line.startsWith('#'))
            pair << QByteArray::fromHex(line);
    }
    return pair;
}

// Returns the raw 32 digest bytes, not hex; where a reason shows a digest, the caller hex-encodes
// it.
QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The index text of a release of `type` `version` whose product ini is `ini`, listing `files`
// (path -> stored bytes) and one packed file.
QByteArray indexText(const QString& type, int version, const QByteArray& ini,
                     const QMap<QString, QByteArray>& files = {})
{
    ReleaseIndex index;
    index.setClientType(type);
    index.setVersion(version);
    // The index keeps only the ini's size and SHA-256, so TrustedIndex::load can tell a different
    // ini only through these two values.
    index.setIni(ini.size(), sha256(ini));
    // QMap iterates in key order, so the same map always yields the same index text and the same
    // signatures.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        index.addEntry(ReleaseIndex::Entry::plain(it.key(), it.value().size(), sha256(it.value())));
    // Stored size 11 and unpacked size 13 are the byte counts of "packed core" and "unpacked
    // core", the exact strings the fileChecks rows use for this entry.
    index.addEntry(ReleaseIndex::Entry::packedFile(QStringLiteral("files/lib/libcore.so.gz"), 11,
                                                   sha256("packed core"), 13, sha256("unpacked core")));
    QByteArray text;
    QString error;
    // qFatal ends the whole test run, because a writer failure means every row built on this text
    // would be meaningless.
    if (!ReleaseIndexWriter::write(index, text, &error))
        qFatal("%s", qPrintable(error));
    return text;
}

// Adds one signature per key, in list order, and that order is what the rotation rows depend on;
// an empty list makes no addSignature call, which the "unsigned" row uses.
QByteArray signatureFile(const QByteArray& index, const QList<IndexSigningKey>& keys)
{
    IndexSignatureFile file;
    for (const IndexSigningKey& key : keys) {
        if (!file.addSignature(key, index))
            qFatal("cannot sign");
    }
    return file.text();
}
} // namespace

class tst_IndexSignatures : public QObject
{
    Q_OBJECT

private:
    // Member initialisers, so each key is generated once per test object and every row of every
    // function sees the same three keys.
    IndexSigningKey m_old = IndexSigningKey::generate();
    IndexSigningKey m_new = IndexSigningKey::generate();
    IndexSigningKey m_stranger = IndexSigningKey::generate();

    IndexSigningKey key(const QString& name) const
    {
        // Any name other than "old" or "new" gives the stranger key.
        return name == QLatin1String("old") ? m_old : name == QLatin1String("new") ? m_new : m_stranger;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(Sodium::init());
        QVERIFY(m_old.isValid() && m_new.isValid() && m_stranger.isValid());
        // The rotation rows recognise which key accepted an index by its key id, so the old and
        // new ids must differ.
        QVERIFY(m_old.publicKey().keyId() != m_new.publicKey().keyId());
    }

    // RFC 8032, section 7.1, TEST 1 and TEST 2: the keys and signatures are standard Ed25519, so
    // any other implementation checks what kv3-publish signs.
    void knownAnswers_data()
    {
        QTest::addColumn<QByteArray>("seed");
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        QTest::newRow("RFC 8032 test 1")
            << QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
            << QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
            << QByteArray()
            << QByteArray::fromHex(
                   "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
                   "1cf9b46bd25bf5f0595bbe24655141438e7a100b");
        QTest::newRow("RFC 8032 test 2")
            << QByteArray::fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
            << QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")
            << QByteArray::fromHex("72")
            << QByteArray::fromHex(
                   "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
                   "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    }

    void knownAnswers()
    {
        QFETCH(QByteArray, seed);
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);

        IndexSigningKey key;
        QString error;
        // Builds private key file text from the RFC seed: the prefix, a space, lower-case hex and
        // a newline; the public key must then follow from the seed alone.
        QVERIFY2(IndexSigningKey::fromFileText(QByteArray("kv3-index-ed25519-private " + seed.toHex() + '\n'),
                                               key, &error),
                 qPrintable(error));
        QCOMPARE(key.publicKey().bytes(), publicKey);
        // Ed25519 signing is deterministic, so the signature must equal the published one byte for
        // byte.
        QCOMPARE(key.sign(message), signature);
        QVERIFY(Sodium::verifyDetached(message, signature, publicKey));
        // The key id is the first 8 bytes of the public key's SHA-256.
        QCOMPARE(key.publicKey().keyId(), sha256(publicKey).left(8));
    }

    void keyFilesReadBack()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString privatePath = dir.filePath(QStringLiteral("ed25519-private.key"));
        const QString publicPath = dir.filePath(QStringLiteral("ed25519-public.key"));
        QFile privateFile(privatePath);
        QVERIFY(privateFile.open(QIODevice::WriteOnly));
        // The text written here is the same text IndexSigningKey::load must read back in the lines
        // that follow.
        privateFile.write(m_old.fileText());
        privateFile.close();
        QFile publicFile(publicPath);
        QVERIFY(publicFile.open(QIODevice::WriteOnly));
        publicFile.write(m_old.publicKey().fileText());
        publicFile.close();

        IndexSigningKey signer;
        IndexPublicKey checker;
        QString error;
        QVERIFY2(IndexSigningKey::load(privatePath, signer, &error), qPrintable(error));
        QVERIFY2(IndexPublicKey::load(publicPath, checker, &error), qPrintable(error));
        QCOMPARE(checker.bytes(), m_old.publicKey().bytes());
        // Signing with the loaded private key and checking with the loaded public key proves that
        // the two files still form a pair.
        QVERIFY(Sodium::verifyDetached("message", signer.sign("message"), checker.bytes()));
    }

    void keyFilesRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Most rows are this valid public text changed in one way: chopped(2) drops the last hex
        // byte, toUpper changes the case, and an extra newline adds an empty line.
        const QByteArray hex = m_old.publicKey().bytes().toHex();
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("a private key file") << m_old.fileText();
        QTest::newRow("short key") << "kv3-index-ed25519-public " + hex.chopped(2) + '\n';
        QTest::newRow("upper-case hex") << "kv3-index-ed25519-public " + hex.toUpper() + '\n';
        QTest::newRow("two lines") << "kv3-index-ed25519-public " + hex + "\n\n";
        QTest::newRow("an RSA key in DER") << QByteArray::fromHex("30818902818100c0ffee");
    }

    void keyFilesRefused()
    {
        QFETCH(QByteArray, text);
        IndexPublicKey key;
        QString error;
        // Every row must be refused with the same reason, and the key must stay invalid, with no
        // partial state left behind.
        QVERIFY(!IndexPublicKey::fromFileText(text, key, &error));
        QVERIFY2(error.contains(QStringLiteral("not an Ed25519 public index key")), qPrintable(error));
        QVERIFY(!key.isValid());
    }

    // Rotation: an updater trusts one or more keys, an index carries one or more signatures, and
    // any one signature by a trusted key is enough.
    void rotation_data()
    {
        QTest::addColumn<QStringList>("signers");
        QTest::addColumn<QStringList>("trusted");
        QTest::addColumn<QString>("acceptedBy"); // empty: refused

        const QStringList old {QStringLiteral("old")};
        const QStringList fresh {QStringLiteral("new")};
        const QStringList both {QStringLiteral("old"), QStringLiteral("new")};
        const QStringList newFirst {QStringLiteral("new"), QStringLiteral("old")};
        QTest::newRow("old key, old updater") << old << old << QStringLiteral("old");
        QTest::newRow("old key, updater with both") << old << both << QStringLiteral("old");
        QTest::newRow("both keys, old updater") << both << old << QStringLiteral("old");
        QTest::newRow("both keys, new updater") << both << fresh << QStringLiteral("new");
        QTest::newRow("both keys, updater with both") << newFirst << both << QStringLiteral("new");
        QTest::newRow("new key, updater with both") << fresh << newFirst << QStringLiteral("new");
        QTest::newRow("new key, new updater") << fresh << fresh << QStringLiteral("new");
        QTest::newRow("new key, old updater") << fresh << old << QString();
        QTest::newRow("old key dropped, new updater") << old << fresh << QString();
        QTest::newRow("unsigned") << QStringList() << both << QString();
        QTest::newRow("a stranger's key") << QStringList {QStringLiteral("stranger")} << both << QString();
        QTest::newRow("updater without keys") << both << QStringList() << QString();
    }

    void rotation()
    {
        QFETCH(QStringList, signers);
        QFETCH(QStringList, trusted);
        QFETCH(QString, acceptedBy);

        // The index content never changes between rows; only the signers and the trusted keys do.
        const QByteArray index = indexText(kType, kVersion, kIni);
        QList<IndexSigningKey> signing;
        for (const QString& name : signers)
            signing << key(name);
        QList<IndexPublicKey> keys;
        for (const QString& name : trusted)
            keys << key(name).publicKey();

        const IndexVerifier::Result result = IndexVerifier(keys).verify(index, signatureFile(index, signing));
        // In the rows where both keys sign and both are trusted, the expected key is the one whose
        // signature comes first in the file.
        QCOMPARE(result.ok, !acceptedBy.isEmpty());
        if (result.ok) {
            QCOMPARE(result.keyId, key(acceptedBy).publicKey().keyId());
        } else {
            // The second wording covers the "updater without keys" row, where no key is trusted at
            // all.
            QVERIFY2(result.reason.contains(QStringLiteral("not signed by a trusted key"))
                         || result.reason.contains(QStringLiteral("no trusted index key")),
                     qPrintable(result.reason));
            // The reason names the keys that did sign, so the maker sees which one is missing.
            for (const IndexSigningKey& signer : std::as_const(signing))
                QVERIFY2(trusted.isEmpty() || result.reason.contains(signer.publicKey().keyIdText()),
                         qPrintable(result.reason));
        }
    }

    // Everything between a mirror and a trusted index: each row changes one thing of a release
    // signed by the trusted key, and the check must refuse it for the reason it names.
    void hostileIndexes_data()
    {
        QTest::addColumn<QByteArray>("index");
        QTest::addColumn<QByteArray>("signatures");
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("reason"); // empty: accepted

        const QByteArray index = indexText(kType, kVersion, kIni);
        // Signed by m_old only, and most rows reuse this signature file with one other input
        // changed.
        const QByteArray signatures = signatureFile(index, {m_old});
        QTest::newRow("as published") << index << signatures << kIni << QString();

        QTest::newRow("index missing")
            << QByteArray() << signatures << kIni << QStringLiteral("does not verify");
        QTest::newRow("signature file missing") << index << QByteArray() << kIni << QStringLiteral("empty");
        QTest::newRow("signed by another key") << index << signatureFile(index, {m_stranger}) << kIni
                                               << QStringLiteral("not signed by a trusted key");
        QByteArray flipped = signatures;
        // Changes the last character before the final newline, the last hex digit of the
        // signature, to '0' or '1', so the line stays well formed while its bytes change.
        flipped[flipped.size() - 2] = flipped.at(flipped.size() - 2) == '0' ? '1' : '0';
        QTest::newRow("signature altered") << index << flipped << kIni << QStringLiteral("does not verify");
        QByteArray altered = index;
        // Changes the index's version record after signing, so the text no longer matches the
        // signature made over the original.
        altered.replace("version 3012", "version 3013");
        QTest::newRow("index altered after signing")
            << altered << signatures << kIni << QStringLiteral("does not verify");
        const QByteArray older = indexText(kType, 3011, kIni);
        QTest::newRow("signature of another index")
            << index << signatureFile(older, {m_old}) << kIni << QStringLiteral("does not verify");
        // This row is validly signed, so only the comparison with the expected version can refuse
        // it.
        QTest::newRow("other version")
            << older << signatureFile(older, {m_old}) << kIni
            << QStringLiteral("for Kelvaro3 version 3011, not Kelvaro3 version 3012");
        const QByteArray otherType = indexText(QStringLiteral("Kelvaro3Server"), kVersion, kIni);
        QTest::newRow("other client type") << otherType << signatureFile(otherType, {m_old}) << kIni
                                           << QStringLiteral("for Kelvaro3Server version 3012, not Kelvaro3");
        QByteArray otherIni = kIni;
        // Replacing "0123" with "0124" keeps the ini's length, so only the SHA-256 comparison can
        // catch it; the next row changes the size instead.
        otherIni.replace("0123", "0124");
        QTest::newRow("other ini, same size")
            << index << signatures << otherIni << QStringLiteral("names another product ini");
        QTest::newRow("other ini, longer") << index << signatures << kIni + "\n"
                                           << QStringLiteral("names a product ini of");
        // Even an index signed by a trusted key must pass the parser, which refuses the unknown
        // "delete" record.
        const QByteArray malformed = index + "delete files/x\n";
        QTest::newRow("malformed, by the trusted key")
            << malformed << signatureFile(malformed, {m_old}) << kIni << QStringLiteral("unknown record");
        // Appending kMaxBytes bytes puts the text over the parser's limit whatever the size of the
        // base index.
        const QByteArray oversized = index + QByteArray(ReleaseIndexParser::kMaxBytes, 'x');
        QTest::newRow("oversized") << oversized << signatures << kIni << QStringLiteral("more than the");
        QTest::newRow("signature file oversized")
            << index << signatures + QByteArray(IndexSignatureFile::kMaxBytes, '\n') << kIni
            << QStringLiteral("more than");
        // Everything after the first newline, the signature line without the header; appending it
        // makes one key id sign twice.
        const QByteArray line = signatures.mid(signatures.indexOf('\n') + 1);
        QTest::newRow("a key id twice")
            << index << signatures + line << kIni << QStringLiteral("signs twice");
        QTest::newRow("signature file of a later format")
            << index << QByteArray(signatures).replace("signatures 1", "signatures 2") << kIni
            << QStringLiteral("format version 2");
        QTest::newRow("signature line cut short") << index << signatures.chopped(3) + '\n'
                                                  << kIni << QStringLiteral("ed25519 KEYID SIGNATURE");
        // The stranger's line comes first and carries the trusted key's id: tried, fails, and the
        // real signature after it still counts.
        IndexSignatureFile forged;
        QVERIFY(forged.addSignature(m_stranger, index));
        QByteArray forgedText = forged.text();
        // The stranger's line now claims the new key's id, so it is checked against a trusted key
        // and fails; the m_old line after it is cut with the header length of `signatures`, which
        // has the same header.
        forgedText.replace(m_stranger.publicKey().keyId().toHex(), m_new.publicKey().keyId().toHex());
        QTest::newRow("a forged line before a good one")
            << index << forgedText + signatureFile(index, {m_old}).mid(signatures.indexOf('\n') + 1) << kIni
            << QString();
        // An unknown algorithm must be skipped, not refused, so that older updaters still accept
        // files that carry newer signatures.
        QTest::newRow("a line of a later algorithm") << index << signatures + "ed448 0011 abcdef\n"
                                                     << kIni << QString();
    }

    void hostileIndexes()
    {
        QFETCH(QByteArray, index);
        QFETCH(QByteArray, signatures);
        QFETCH(QByteArray, ini);
        QFETCH(QString, reason);

        // Both old and new keys are trusted, never the stranger, and every accepted row must still
        // report the old key, the only one that signed.
        const IndexVerifier verifier({m_old.publicKey(), m_new.publicKey()});
        ReleaseIndex loaded;
        // A sentinel type: on refusal `loaded` must keep it, showing that load changes the index
        // only when it accepts.
        loaded.setClientType(QStringLiteral("untouched"));
        const IndexVerifier::Result result =
            TrustedIndex::load(verifier, index, signatures, ini, kType, kVersion, loaded);
        if (reason.isEmpty()) {
            QVERIFY2(result.ok, qPrintable(result.reason));
            QCOMPARE(result.keyId, m_old.publicKey().keyId());
            QCOMPARE(loaded.clientType(), kType);
            // Finding the packed entry shows that the accepted text was parsed into `loaded`, not
            // merely checked.
            QVERIFY(loaded.entry(QStringLiteral("files/lib/libcore.so.gz")));
        } else {
            QVERIFY2(!result.ok, "accepted");
            QVERIFY2(result.reason.contains(reason), qPrintable(result.reason));
            QCOMPARE(loaded.clientType(), QStringLiteral("untouched"));
        }
    }

    // The files of a trusted index: the stored bytes and the unpacked bytes must be what it lists.
    // The collision twin has the MD5 the signed product ini gives, so only the SHA-256 tells it
    // from the published file.
    void fileChecks_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("unpacked");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason"); // empty: matches

        // Read again in fileChecks, because a data function cannot pass the pair on except as row
        // values.
        const QByteArrayList pair = collisionPair();
        QCOMPARE(pair.size(), 2);
        QTest::newRow("the published file")
            << QStringLiteral("files/data.bin") << false << pair.at(0) << QString();
        QTest::newRow("its MD5 collision twin")
            << QStringLiteral("files/data.bin") << false << pair.at(1)
            << QStringLiteral("has SHA-256 ") + QString::fromLatin1(sha256(pair.at(1)).toHex());
        QTest::newRow("cut short") << QStringLiteral("files/data.bin") << false << pair.at(0).chopped(1)
                                   << QStringLiteral("has 127 bytes, the release index lists 128");
        QTest::newRow("not listed") << QStringLiteral("files/other.bin") << false << pair.at(0)
                                    << QStringLiteral("not in the release index");
        QTest::newRow("packed, as stored")
            << QStringLiteral("files/lib/libcore.so.gz") << false << QByteArray("packed core") << QString();
        QTest::newRow("packed, unpacked")
            << QStringLiteral("files/lib/libcore.so.gz") << true << QByteArray("unpacked core") << QString();
        QTest::newRow("packed, unpacked to other bytes")
            << QStringLiteral("files/lib/libcore.so.gz") << true << QByteArray("unpacked CORE")
            << QStringLiteral("unpacks to SHA-256");
        QTest::newRow("unpacked, but not packed")
            << QStringLiteral("files/data.bin") << true << pair.at(0) << QStringLiteral("not packed");
    }

    void fileChecks()
    {
        QFETCH(QString, path);
        QFETCH(bool, unpacked);
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);

        const QByteArrayList pair = collisionPair();
        // The fixture is what it claims: one MD5, two contents.
        QCOMPARE(QCryptographicHash::hash(pair.at(0), QCryptographicHash::Md5),
                 QCryptographicHash::hash(pair.at(1), QCryptographicHash::Md5));
        QVERIFY(pair.at(0) != pair.at(1));

        const QByteArray text =
            indexText(kType, kVersion, kIni, {{QStringLiteral("files/data.bin"), pair.at(0)}});
        const IndexVerifier verifier({m_old.publicKey()});
        ReleaseIndex index;
        const IndexVerifier::Result result =
            TrustedIndex::load(verifier, text, signatureFile(text, {m_old}), kIni, kType, kVersion, index);
        QVERIFY2(result.ok, qPrintable(result.reason));

        // The row's column chooses which check runs; both get only a size and a SHA-256, never the
        // content itself.
        const QString problem = unpacked ? index.unpackedProblem(path, content.size(), sha256(content))
                                         : index.storedProblem(path, content.size(), sha256(content));
        if (reason.isEmpty())
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        else
            QVERIFY2(problem.contains(reason), qPrintable(problem));
    }
};

QTEST_APPLESS_MAIN(tst_IndexSignatures)
#include "tst_indexsignatures.moc"
