/*
 * Tests a pool of download mirrors. It covers how the pool is filled from an INI file or from one
 * alpha channel entry, and how it picks a mirror weighted by free use slots through a random
 * generator it is given. It also covers how errors, releases, removals, transfer rates and
 * pipelined requests change the entries. Most cases build a Mirrors with a null parent and fill
 * its public mirrors list directly or through initDefault/initAlpha. They then call its methods in
 * a fixed order and compare the entries and the texts caught by QSignalSpy on message and
 * fatalError. ScriptedRandomGenerator supplies exact draws and counts them, while a seeded
 * Pcg32RandomGenerator checks the spread of choices statistically.
 */
#include "Mirrors.h"
#include "Pcg32RandomGenerator.h"
#include "ScriptedRandomGenerator.h"
#include "SpyTexts.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <memory>

namespace {
FTPSiteAccessData entry(const QString& name, qint32 maxUse, qint32 inUse = 0, qint32 retries = 2)
{
    FTPSiteAccessData mirror;
    mirror.name = name;
    mirror.url = QStringLiteral("http://") + name + QStringLiteral("/5");
    mirror.maxUse = maxUse;
    mirror.inUse = inUse;
    mirror.retries = retries;
    return mirror;
}

// Collects entry names in pool order, so a single comparison checks both which mirrors remain and
// their order.
QStringList names(const Mirrors& pool)
{
    QStringList result;
    for (const FTPSiteAccessData& mirror : pool.mirrors)
        result.append(mirror.name);
    return result;
}

// Marks every text it translates with its context, so a test sees which context was asked.
class ContextMarkingTranslator : public QTranslator
{
public:
    // Returns "[context]source" for every text, ignoring disambiguation and count; for example,
    // context "Mirrors" turns "Mirror A failed too many times, removing" into "[Mirrors]Mirror A
    // failed too many times, removing".
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        return QLatin1Char('[') + QLatin1String(context) + QLatin1Char(']') + QLatin1String(sourceText);
    }
    // Reports the translator as holding texts even though it loads no catalogue.
    bool isEmpty() const override { return false; }
};
} // namespace

// Each private slot is one QTest case; a slot ending in _data supplies the rows for the slot of
// the same name without that suffix.
class tst_Mirrors : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void constructedEntryDefaults();
    void requestsInFlight_data();
    void requestsInFlight();
    void waitersAreWokenInTheirOrder();
    void initDefaultReadsOneMirror_data();
    void initDefaultReadsOneMirror();
    void initDefaultKeepsArrayOrderAndIgnoresUnlistedGroups();
    void initDefaultWithoutUsableFile_data();
    void initDefaultWithoutUsableFile();
    void initDefaultCapsTheMirrorCount_data();
    void initDefaultCapsTheMirrorCount();
    void initAlpha_data();
    void initAlpha();
    void initAlphaWithoutEntry_data();
    void initAlphaWithoutEntry();
    void choiceIsWeightedByFreeSlots_data();
    void choiceIsWeightedByFreeSlots();
    void allSlotsTakenReturnsTwoWithoutDrawing();
    void returnedCopyIsDetachedFromPool();
    void emptyPoolReportsOnce();
    void lastMirrorRemovedThenEmptyPoolMessage();
    void errorAllowance_data();
    void errorAllowance();
    void removedMirrorDropsItsSlots();
    void duplicateNamesActOnFirstEntry();
    void unknownNamesAreIgnored();
    void textsAreTranslatedInContextMirrors();
    void programGeneratorSpreadsChoices();
    void fasterMirror_data();
    void fasterMirror();
    void slowMirrorLeavesAfterThreeMoves();

private:
    // Writes text to a file named name inside dir and returns its path; the definition stops the
    // whole run if the file cannot be opened or fully written, so no case goes on with a partial
    // file.
    static QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text);
};

QString tst_Mirrors::writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    // A short write counts as a failure as well, since write returns the number of bytes actually
    // written.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Pins the defaults later cases rely on: a fresh entry has timeout 15 and one slot, and a fresh
// pool has no mirrors and has not yet reported an empty pool.
void tst_Mirrors::constructedEntryDefaults()
{
    const FTPSiteAccessData mirror;
    QVERIFY(mirror.name.isEmpty());
    QVERIFY(mirror.url.isEmpty());
    QCOMPARE(mirror.retries, 0);
    QCOMPARE(mirror.timeout, 15);
    QCOMPARE(mirror.errors, 0);
    QCOMPARE(mirror.inUse, 0);
    QCOMPARE(mirror.maxUse, 1);

    Mirrors pool(nullptr);
    QVERIFY(pool.mirrors.isEmpty());
    QVERIFY(!pool.noMirrorsReported);
}

// Rows show that "/<version>" is appended without doubling a trailing slash and that the scheme's
// case is kept. maxUse is 3 only for an http or https scheme at the very start, in any case, and 1
// otherwise. retries is read when positive and falls back to 2 for zero, negative, out-of-range,
// non-numeric or empty values.
void tst_Mirrors::initDefaultReadsOneMirror_data()
{
    // The lines of the mirror's group ("[m]"); the array always lists the one mirror "m".
    QTest::addColumn<QByteArray>("group");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("maxUse");
    QTest::addColumn<int>("retries");

    QTest::newRow("url without slash")
        << QByteArray("url=http://host/updates\n") << 5 << "http://host/updates/5" << 3 << 2;
    QTest::newRow("url with slash") << QByteArray("url=http://host/updates/\n") << 5
                                    << "http://host/updates/5" << 3 << 2;
    QTest::newRow("mixed-case http") << QByteArray("url=HtTp://host/u\n") << 12 << "HtTp://host/u/12" << 3
                                     << 2;
    QTest::newRow("https") << QByteArray("url=https://host/u\n") << 7 << "https://host/u/7" << 3 << 2;
    QTest::newRow("ftp") << QByteArray("url=ftp://host/u\n") << 7 << "ftp://host/u/7" << 1 << 2;
    QTest::newRow("no scheme") << QByteArray("url=host/u\n") << 7 << "host/u/7" << 1 << 2;
    QTest::newRow("scheme cut short") << QByteArray("url=http:/host\n") << 7 << "http:/host/7" << 1 << 2;
    QTest::newRow("scheme not at start")
        << QByteArray("url=xhttp://host\n") << 7 << "xhttp://host/7" << 1 << 2;
    // Without a url key the url is just "/" plus the version, and retries is still read from the
    // group.
    QTest::newRow("no url") << QByteArray("retries=3\n") << 9 << "/9" << 1 << 3;
    QTest::newRow("retries 1") << QByteArray("url=http://h\nretries=1\n") << 1 << "http://h/1" << 3 << 1;
    QTest::newRow("retries 7") << QByteArray("url=http://h\nretries=7\n") << 1 << "http://h/1" << 3 << 7;
    QTest::newRow("retries 0") << QByteArray("url=http://h\nretries=0\n") << 1 << "http://h/1" << 3 << 2;
    QTest::newRow("retries negative")
        << QByteArray("url=http://h\nretries=-3\n") << 1 << "http://h/1" << 3 << 2;
    // The row's number is -3 written as a 32-bit unsigned value; like the plain negative row, it
    // leaves the fallback of 2.
    QTest::newRow("retries negative as unsigned")
        << QByteArray("url=http://h\nretries=4294967293\n") << 1 << "http://h/1" << 3 << 2;
    QTest::newRow("retries word") << QByteArray("url=http://h\nretries=often\n") << 1 << "http://h/1" << 3
                                  << 2;
    QTest::newRow("retries empty") << QByteArray("url=http://h\nretries=\n") << 1 << "http://h/1" << 3 << 2;
}

// Each row's group follows a one-element [mirrors] array naming "m", so exactly one entry is
// expected, with timeout, errors and inUse at their defaults.
void tst_Mirrors::initDefaultReadsOneMirror()
{
    QFETCH(QByteArray, group);
    QFETCH(int, version);
    QFETCH(QString, url);
    QFETCH(int, maxUse);
    QFETCH(int, retries);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // In the C string "\\" is a single backslash, giving the QSettings INI form "1\mirror=m" for
    // the key mirror of array element 1.
    const QString ini =
        writeFile(dir, QStringLiteral("mirrors.ini"), "[mirrors]\nsize=1\n1\\mirror=m\n\n[m]\n" + group);
    Mirrors pool(nullptr);
    QVERIFY(pool.initDefault(ini, version));
    QCOMPARE(pool.mirrors.size(), 1);
    const FTPSiteAccessData& mirror = pool.mirrors.first();
    QCOMPARE(mirror.name, QStringLiteral("m"));
    QCOMPARE(mirror.url, url);
    QCOMPARE(mirror.maxUse, maxUse);
    QCOMPARE(mirror.retries, retries);
    QCOMPARE(mirror.timeout, 15);
    QCOMPARE(mirror.errors, 0);
    QCOMPARE(mirror.inUse, 0);
}

// The array order decides entry order even though [zeta] comes first in the file. "unlisted" is in
// no array element and is dropped, while "orphan" is listed without a group and still becomes an
// entry with url "/3" and one slot. The slots total 3 for http zeta, plus 1 for ftp alpha, plus 1
// for orphan.
void tst_Mirrors::initDefaultKeepsArrayOrderAndIgnoresUnlistedGroups()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString ini = writeFile(dir, QStringLiteral("mirrors.ini"),
                                  "[zeta]\nurl=http://z\n"
                                  "[mirrors]\nsize=3\n1\\mirror=zeta\n2\\mirror=alpha\n3\\mirror=orphan\n"
                                  "[alpha]\nurl=ftp://a/\nretries=5\n"
                                  "[unlisted]\nurl=http://u\n");
    Mirrors pool(nullptr);
    QVERIFY(pool.initDefault(ini, 3));
    QCOMPARE(names(pool), QStringList({"zeta", "alpha", "orphan"}));
    QCOMPARE(pool.mirrors.at(0).url, QStringLiteral("http://z/3"));
    QCOMPARE(pool.mirrors.at(1).url, QStringLiteral("ftp://a/3"));
    QCOMPARE(pool.mirrors.at(1).retries, 5);
    QCOMPARE(pool.mirrors.at(2).url, QStringLiteral("/3"));
    int slots = 0;
    int used = 0;
    pool.calcUseStats(slots, used);
    QCOMPARE(slots, 3 + 1 + 1);
    QCOMPARE(used, 0);
}

// Every row leaves initDefault returning true with an empty pool and no fatalError: a missing
// file, an empty file, a size of 0, groups without a [mirrors] array, and a folder in place of the
// file.
void tst_Mirrors::initDefaultWithoutUsableFile_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("missing file") << "absent.ini" << QByteArray();
    QTest::newRow("empty file") << "mirrors.ini" << QByteArray("");
    QTest::newRow("size 0") << "mirrors.ini" << QByteArray("[mirrors]\nsize=0\n[m]\nurl=http://m\n");
    QTest::newRow("only groups") << "mirrors.ini" << QByteArray("[m]\nurl=http://m\n");
    // A folder where the file should be: unreadable as a file.
    QTest::newRow("folder") << "folder.ini" << QByteArray();
}

void tst_Mirrors::initDefaultWithoutUsableFile()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, content);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QString path = dir.filePath(fileName);
    // "folder.ini" is made a directory, and "absent.ini" is never created, so its path points at
    // nothing.
    if (fileName == QLatin1String("folder.ini"))
        QVERIFY(QDir(dir.path()).mkdir(fileName));
    else if (fileName != QLatin1String("absent.ini"))
        path = writeFile(dir, fileName, content);

    Mirrors pool(nullptr);
    QSignalSpy fatal(&pool, &Mirrors::fatalError);
    QVERIFY(pool.initDefault(path, 1));
    QVERIFY(pool.mirrors.isEmpty());
    QCOMPARE(fatal.count(), 0);
}

// Rows check the limit of 1000 entries: exactly 1000 passes silently, and any larger size yields
// 1000 entries plus one message quoting the listed size.
void tst_Mirrors::initDefaultCapsTheMirrorCount_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QStringList>("messages");

    // %1 is filled with the size the file states, not with the cap.
    const QString capped = QStringLiteral("mirrors.ini lists %1 mirrors; only the first 1000 are used");
    QByteArray listed = "[mirrors]\nsize=1000\n";
    for (int i = 1; i <= 1000; ++i)
        listed += QByteArray::number(i) + "\\mirror=m" + QByteArray::number(i) + '\n';
    QTest::newRow("1000 listed mirrors are all used") << listed << 1000 << QStringList();
    // This file lists no names at all, yet 1000 entries are expected, because listed elements
    // without a group still become entries.
    QTest::newRow("a size beyond the cap")
        << QByteArray("[mirrors]\nsize=1001\n") << 1000 << QStringList {capped.arg(1001)};
    // Would otherwise ask for two billion entries at once.
    QTest::newRow("the largest size")
        << QByteArray("[mirrors]\nsize=2147483647\n") << 1000 << QStringList {capped.arg(2147483647)};
    // Found by fuzzing: a later [mirrors] group with a size of 44443.
    QTest::newRow("fuzzed: size 44443")
        << QByteArray("[mirrors]\nsize=1\n1\\44,44444444444[zeta]\nurl=http://z\n[mirrors]\nsize=44443\n"
                      "1444444444444444444444442444444444+44444424444mirro\\miretr=zer=m\n[m]")
        << 1000 << QStringList {capped.arg(44443)};
}

// Gathers the first argument of every message emission in order, so both the texts and their count
// are compared.
void tst_Mirrors::initDefaultCapsTheMirrorCount()
{
    QFETCH(QByteArray, content);
    QFETCH(int, expected);
    QFETCH(QStringList, messages);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString ini = writeFile(dir, QStringLiteral("mirrors.ini"), content);
    Mirrors pool(nullptr);
    QSignalSpy message(&pool, &Mirrors::message);
    QVERIFY(pool.initDefault(ini, 1));
    QCOMPARE(pool.mirrors.size(), expected);
    QStringList sent;
    for (const QList<QVariant>& arguments : message)
        sent.append(arguments.at(0).toString());
    QCOMPARE(sent, messages);
}

// The url comes from the alpha key of the [Channel] group, with the same slash and version rule as
// initDefault.
void tst_Mirrors::initAlpha_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("url");

    QTest::newRow("http without slash")
        << QByteArray("[Channel]\nalpha=http://alpha/rel\n") << 5 << "http://alpha/rel/5";
    QTest::newRow("http with slash") << QByteArray("[Channel]\nalpha=HTTP://alpha/rel/\n") << 5
                                     << "HTTP://alpha/rel/5";
    // An alpha key under [update] and the other [Channel] keys are both ignored; only
    // [Channel]/alpha is used.
    QTest::newRow("other keys around") << QByteArray("[update]\nalpha=http://wrong\n[Channel]\nchannel=2\n"
                                                     "alpha=https://a\nbeta=http://b\n")
                                       << 31 << "https://a/31";
}

// Success returns true with no fatalError and gives a single entry named "Alpha Channel" with
// retries 4, which errorAllowance shows removes it at the fifth error.
void tst_Mirrors::initAlpha()
{
    QFETCH(QByteArray, content);
    QFETCH(int, version);
    QFETCH(QString, url);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString ini = writeFile(dir, QStringLiteral("update.ini"), content);
    Mirrors pool(nullptr);
    QSignalSpy fatal(&pool, &Mirrors::fatalError);
    QVERIFY(pool.initAlpha(ini, version));
    QCOMPARE(fatal.count(), 0);
    QCOMPARE(pool.mirrors.size(), 1);
    const FTPSiteAccessData& mirror = pool.mirrors.first();
    QCOMPARE(mirror.name, QStringLiteral("Alpha Channel"));
    QCOMPARE(mirror.url, url);
    QCOMPARE(mirror.retries, 4);
    // One use slot whatever the scheme.
    QCOMPARE(mirror.maxUse, 1);
    QCOMPARE(mirror.timeout, 15);
}

void tst_Mirrors::initAlphaWithoutEntry_data()
{
    QTest::addColumn<QByteArray>("content");

    // A null QByteArray means no file is written at all, which the runner tells apart from an
    // empty file with isNull.
    QTest::newRow("missing file") << QByteArray();
    QTest::newRow("no Channel group") << QByteArray("[update]\nalpha=http://a\n");
    QTest::newRow("no alpha key") << QByteArray("[Channel]\nchannel=2\n");
    // An alpha key with an empty value fails the same way as a missing key.
    QTest::newRow("empty alpha") << QByteArray("[Channel]\nalpha=\n");
}

// Each failure returns false, sends exactly one fatalError with a fixed text and no message, and
// leaves the pool empty.
void tst_Mirrors::initAlphaWithoutEntry()
{
    QFETCH(QByteArray, content);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString ini = content.isNull() ? dir.filePath(QStringLiteral("update.ini"))
                                         : writeFile(dir, QStringLiteral("update.ini"), content);
    Mirrors pool(nullptr);
    QSignalSpy fatal(&pool, &Mirrors::fatalError);
    QSignalSpy messages(&pool, &Mirrors::message);
    QVERIFY(!pool.initAlpha(ini, 5));
    QCOMPARE(fatal.count(), 1);
    QCOMPARE(fatal.first().first().toString(),
             QStringLiteral("Alpha parameter in channel section in update ini file not found"));
    QCOMPARE(messages.count(), 0);
    QVERIFY(pool.mirrors.isEmpty());
}

void tst_Mirrors::choiceIsWeightedByFreeSlots_data()
{
    // Free slots are maxUse minus inUse for each entry. The draw is taken modulo their total and
    // walked through the entries in order.
    QTest::addColumn<QList<FTPSiteAccessData>>("entries");
    QTest::addColumn<quint32>("draw");
    QTest::addColumn<QString>("chosen");

    // A has 2 free slots, B one: 0 and 1 choose A, 2 chooses B; the draw is taken modulo 3.
    const QList<FTPSiteAccessData> ab = {entry("A", 3, 1), entry("B", 1, 0)};
    QTest::newRow("r=0") << ab << 0u << "A";
    QTest::newRow("r=1") << ab << 1u << "A";
    QTest::newRow("r=2") << ab << 2u << "B";
    QTest::newRow("r=3 wraps to 0") << ab << 3u << "A";
    QTest::newRow("largest draw") << ab << 0xffffffffu << "A"; // 4294967295 % 3 == 0
    QTest::newRow("largest draw - 1") << ab << 0xfffffffeu << "B"; // % 3 == 2, negative if taken signed

    // A full mirror is skipped whatever the draw.
    const QList<FTPSiteAccessData> fullFirst = {entry("A", 3, 3), entry("B", 3, 2), entry("C", 1, 0)};
    // Free slots are 0, 1 and 1, so the draw is taken modulo 2: 0 lands on B and 1 on C.
    QTest::newRow("full first, r=0") << fullFirst << 0u << "B";
    QTest::newRow("full first, r=1") << fullFirst << 1u << "C";

    // Two mirrors of three slots, four taken: the draw spans the two free slots only.
    const QList<FTPSiteAccessData> fourOfSix = {entry("A", 3, 2), entry("B", 3, 2)};
    // Each entry has one free slot, so the total is 2, and 2 mod 2 = 0 goes back to A.
    QTest::newRow("4 of 6, r=0") << fourOfSix << 0u << "A";
    QTest::newRow("4 of 6, r=1") << fourOfSix << 1u << "B";
    QTest::newRow("4 of 6, r=2") << fourOfSix << 2u << "A";
}

// A successful choice costs exactly one draw and adds one to inUse both in the pool and in the
// returned copy; every other entry is left unchanged.
void tst_Mirrors::choiceIsWeightedByFreeSlots()
{
    QFETCH(QList<FTPSiteAccessData>, entries);
    QFETCH(quint32, draw);
    QFETCH(QString, chosen);

    // The scripted generator is handed to the pool as its second constructor argument instead of
    // the program-wide one.
    ScriptedRandomGenerator random({draw});
    Mirrors pool(nullptr, &random);
    pool.mirrors = entries;
    FTPSiteAccessData mirror;
    QCOMPARE(pool.getRandomMirror(mirror), 0);
    QCOMPARE(random.draws, 1);
    QCOMPARE(mirror.name, chosen);
    const int index = pool.getMirrorIndex(chosen);
    QCOMPARE(pool.mirrors.at(index).inUse, entries.at(index).inUse + 1);
    QCOMPARE(mirror.inUse, entries.at(index).inUse + 1);
    for (int i = 0; i < entries.size(); ++i) {
        if (i != index)
            QCOMPARE(pool.mirrors.at(i).inUse, entries.at(i).inUse);
    }
}

// Six choices fill the 3 + 3 slots. The seventh returns 2, not the empty-pool code 1, draws
// nothing, leaves its argument untouched and sends no message. Releasing B frees B's slot, so the
// next choice returns B.
void tst_Mirrors::allSlotsTakenReturnsTwoWithoutDrawing()
{
    ScriptedRandomGenerator random({0u});
    Mirrors pool(nullptr, &random);
    pool.mirrors = {entry("A", 3), entry("B", 3)};
    QSignalSpy messages(&pool, &Mirrors::message);

    FTPSiteAccessData mirror;
    for (int i = 0; i < 6; ++i)
        QCOMPARE(pool.getRandomMirror(mirror), 0);
    QCOMPARE(random.draws, 6);

    FTPSiteAccessData untouched = entry("untouched", 1);
    QCOMPARE(pool.getRandomMirror(untouched), 2);
    QCOMPARE(random.draws, 6);
    QCOMPARE(untouched.name, QStringLiteral("untouched"));
    QCOMPARE(messages.count(), 0);

    pool.releaseMirror(QStringLiteral("B"));
    QCOMPARE(pool.getRandomMirror(untouched), 0);
    QCOMPARE(untouched.name, QStringLiteral("B"));
}

// The argument receives a copy of the entry: the pool's later inUse and error changes appear in
// the second copy (inUse 2, errors 1) but never in the first.
void tst_Mirrors::returnedCopyIsDetachedFromPool()
{
    ScriptedRandomGenerator random({0u});
    Mirrors pool(nullptr, &random);
    pool.mirrors = {entry("A", 3)};
    FTPSiteAccessData mirror;
    QCOMPARE(pool.getRandomMirror(mirror), 0);
    QCOMPARE(mirror.inUse, 1);
    QCOMPARE(mirror.url, QStringLiteral("http://A/5"));

    pool.addMirrorError(QStringLiteral("A"));
    FTPSiteAccessData second;
    QCOMPARE(pool.getRandomMirror(second), 0);
    QCOMPARE(second.inUse, 2);
    QCOMPARE(second.errors, 1);
    QCOMPARE(mirror.inUse, 1);
    QCOMPARE(mirror.errors, 0);
}

// An empty pool returns 1 on every call but sends its message only once, recorded in
// noMirrorsReported. It draws nothing and leaves the argument as it was.
void tst_Mirrors::emptyPoolReportsOnce()
{
    ScriptedRandomGenerator random;
    Mirrors pool(nullptr, &random);
    QSignalSpy messages(&pool, &Mirrors::message);
    FTPSiteAccessData mirror = entry("kept", 2);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(pool.getRandomMirror(mirror), 1);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.first().first().toString(),
             QStringLiteral("There are no (more) known working mirrors available"));
    QVERIFY(pool.noMirrorsReported);
    QCOMPARE(mirror.name, QStringLiteral("kept"));
    QCOMPARE(random.draws, 0);
}

void tst_Mirrors::lastMirrorRemovedThenEmptyPoolMessage()
{
    ScriptedRandomGenerator random;
    Mirrors pool(nullptr, &random);
    // With retries set to 1 the entry survives the first error and is removed, with a message, at
    // the second.
    pool.mirrors = {entry("only", 1, 0, 1)};
    QSignalSpy messages(&pool, &Mirrors::message);

    FTPSiteAccessData mirror;
    QCOMPARE(pool.getRandomMirror(mirror), 0);
    pool.addMirrorError(mirror.name);
    QCOMPARE(messages.count(), 0);
    pool.addMirrorError(mirror.name);
    QVERIFY(pool.mirrors.isEmpty());
    // The transfer gives its slot back after the removal; the name is gone, nothing happens.
    pool.releaseMirror(mirror.name);

    QCOMPARE(pool.getRandomMirror(mirror), 1);
    QCOMPARE(pool.getRandomMirror(mirror), 1);
    QCOMPARE(messages.count(), 2);
    QCOMPARE(messages.at(0).first().toString(),
             QStringLiteral("Mirror only failed too many times, removing"));
    QCOMPARE(messages.at(1).first().toString(),
             QStringLiteral("There are no (more) known working mirrors available"));
}

// From the INI reader, positive retries n means removal at error n + 1. A missing or zero value
// acts as 2, so removal comes at error 3. The alpha entry's 4 means removal at error 5.
void tst_Mirrors::errorAllowance_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<int>("removedAtError");

    QTest::newRow("retries 1") << QByteArray("[mirrors]\nsize=1\n1\\mirror=m\n[m]\nurl=http://m\nretries=1\n")
                               << 2;
    QTest::newRow("default") << QByteArray("[mirrors]\nsize=1\n1\\mirror=m\n[m]\nurl=http://m\n") << 3;
    QTest::newRow("retries 0") << QByteArray("[mirrors]\nsize=1\n1\\mirror=m\n[m]\nurl=http://m\nretries=0\n")
                               << 3;
    QTest::newRow("retries 4") << QByteArray("[mirrors]\nsize=1\n1\\mirror=m\n[m]\nurl=http://m\nretries=4\n")
                               << 5;
    QTest::newRow("alpha") << QByteArray("[Channel]\nalpha=http://a\n") << 5;
}

void tst_Mirrors::errorAllowance()
{
    QFETCH(QByteArray, source);
    QFETCH(int, removedAtError);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    Mirrors pool(nullptr);
    const QString ini = writeFile(dir, QStringLiteral("settings.ini"), source);
    // Content starting with [Channel] is read as an alpha file, and anything else as a mirrors
    // file.
    if (source.startsWith("[Channel]"))
        QVERIFY(pool.initAlpha(ini, 2));
    else
        QVERIFY(pool.initDefault(ini, 2));
    QCOMPARE(pool.mirrors.size(), 1);
    const QString name = pool.mirrors.first().name;

    QSignalSpy messages(&pool, &Mirrors::message);
    // Errors below the limit keep the entry at index 0 and raise its error count by one each time,
    // with no message.
    for (int error = 1; error < removedAtError; ++error) {
        pool.addMirrorError(name);
        QVERIFY2(pool.getMirrorIndex(name) == 0,
                 qPrintable(QStringLiteral("removed at error %1").arg(error)));
        QCOMPARE(pool.mirrors.first().errors, error);
    }
    QCOMPARE(messages.count(), 0);
    pool.addMirrorError(name);
    QCOMPARE(pool.getMirrorIndex(name), -1);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.first().first().toString(),
             QStringLiteral("Mirror %1 failed too many times, removing").arg(name));
}

// With draw 0 each of the three choices lands on A's first free slot, filling all three of A's
// slots.
void tst_Mirrors::removedMirrorDropsItsSlots()
{
    ScriptedRandomGenerator random({0u});
    Mirrors pool(nullptr, &random);
    pool.mirrors = {entry("A", 3), entry("B", 1), entry("C", 3)};
    FTPSiteAccessData mirror;
    for (int i = 0; i < 3; ++i)
        QCOMPARE(pool.getRandomMirror(mirror), 0);
    QCOMPARE(pool.mirrors.at(0).inUse, 3);

    QSignalSpy messages(&pool, &Mirrors::message);
    // Removal by name, unlike removal after errors, sends no message, and A's taken slots leave
    // with it, so 1 + 3 slots remain and none are in use.
    pool.removeMirror(QStringLiteral("A"));
    QCOMPARE(messages.count(), 0);
    QCOMPARE(names(pool), QStringList({"B", "C"}));
    int slots = 0;
    int used = 0;
    pool.calcUseStats(slots, used);
    QCOMPARE(slots, 4);
    QCOMPARE(used, 0);

    // Releasing a removed name changes nothing on the remaining entries.
    pool.releaseMirror(QStringLiteral("A"));
    pool.calcUseStats(slots, used);
    QCOMPARE(used, 0);
    QCOMPARE(pool.mirrors.at(0).inUse, 0);
    QCOMPARE(pool.mirrors.at(1).inUse, 0);
}

void tst_Mirrors::duplicateNamesActOnFirstEntry()
{
    // Draw 3 skips the first entry's three free slots and lands on the second "twin".
    ScriptedRandomGenerator random({3u});
    Mirrors pool(nullptr, &random);
    // Both entries share the name "twin"; only the second gets a distinct url, so the test can
    // tell which one a call reached.
    FTPSiteAccessData first = entry("twin", 3, 0, 1);
    FTPSiteAccessData second = entry("twin", 3, 0, 1);
    second.url = QStringLiteral("http://second/5");
    pool.mirrors = {first, second};

    FTPSiteAccessData mirror;
    QCOMPARE(pool.getRandomMirror(mirror), 0);
    QCOMPARE(mirror.url, QStringLiteral("http://second/5"));
    QCOMPARE(pool.mirrors.at(1).inUse, 1);

    // Releasing by name acts on the first entry, even though the slot was taken on the second;
    // that one had none to give back.
    pool.releaseMirror(QStringLiteral("twin"));
    QCOMPARE(pool.mirrors.at(0).inUse, 0);
    QCOMPARE(pool.mirrors.at(1).inUse, 1);

    // The error is counted on the first entry only, and removal drops the first, leaving the
    // second's url.
    pool.addMirrorError(QStringLiteral("twin"));
    QCOMPARE(pool.mirrors.at(0).errors, 1);
    QCOMPARE(pool.mirrors.at(1).errors, 0);

    pool.removeMirror(QStringLiteral("twin"));
    QCOMPARE(pool.mirrors.size(), 1);
    QCOMPARE(pool.mirrors.first().url, QStringLiteral("http://second/5"));
}

// An empty name, "a" (differing from "A" only in case) and the absent "C" all make every call a
// no-op with no message, so lookups match the exact name.
void tst_Mirrors::unknownNamesAreIgnored()
{
    Mirrors pool(nullptr);
    pool.mirrors = {entry("A", 3, 1, 0), entry("B", 1)};
    const QVector<FTPSiteAccessData> before = pool.mirrors;
    QSignalSpy messages(&pool, &Mirrors::message);

    for (const QString& name : {QString(), QStringLiteral("a"), QStringLiteral("C")}) {
        pool.releaseMirror(name);
        pool.addMirrorError(name);
        pool.removeMirror(name);
        QCOMPARE(pool.getMirrorIndex(name), -1);
    }
    QCOMPARE(messages.count(), 0);
    QCOMPARE(pool.mirrors.size(), before.size());
    for (int i = 0; i < before.size(); ++i) {
        QCOMPARE(pool.mirrors.at(i).name, before.at(i).name);
        QCOMPARE(pool.mirrors.at(i).inUse, before.at(i).inUse);
        QCOMPARE(pool.mirrors.at(i).errors, before.at(i).errors);
    }
}

void tst_Mirrors::textsAreTranslatedInContextMirrors()
{
    ContextMarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    Mirrors pool(nullptr);
    // Set directly rather than read from an INI file, retries 0 removes the mirror at its first
    // error; only the INI reader replaces 0 with 2.
    pool.mirrors = {entry("A", 1, 0, 0)};
    QSignalSpy messages(&pool, &Mirrors::message);
    QSignalSpy fatal(&pool, &Mirrors::fatalError);

    pool.addMirrorError(QStringLiteral("A"));
    FTPSiteAccessData mirror;
    QCOMPARE(pool.getRandomMirror(mirror), 1);
    QTemporaryDir dir;
    // The path lies in a new empty directory, so no file exists and initAlpha fails with its fatal
    // error.
    QVERIFY(!pool.initAlpha(dir.filePath(QStringLiteral("update.ini")), 1));
    // Removed before the local translator is destroyed at the end of the scope, since the
    // application keeps only a pointer to it.
    QCoreApplication::removeTranslator(&translator);

    QCOMPARE(messages.count(), 2);
    QCOMPARE(messages.at(0).first().toString(),
             QStringLiteral("[Mirrors]Mirror A failed too many times, removing"));
    QCOMPARE(messages.at(1).first().toString(),
             QStringLiteral("[Mirrors]There are no (more) known working mirrors available"));
    // The fatal error is not translated.
    QCOMPARE(fatal.first().first().toString(),
             QStringLiteral("Alpha parameter in channel section in update ini file not found"));
}

void tst_Mirrors::programGeneratorSpreadsChoices()
{
    // Without a generator of its own the pool draws from the program's. Take and give back a slot
    // many times: A (three slots) must come up about three times as often as B (one slot).
    Pcg32RandomGenerator seeded;
    // The fixed seed makes the count the same on every run.
    seeded.seed(1765451234u);
    RandomGenerator::setProgram(&seeded);
    Mirrors pool(nullptr);
    pool.mirrors = {entry("A", 3), entry("B", 1)};
    int chosenA = 0;
    const int rounds = 4000;
    // Each round takes and gives back a slot, so every draw sees A's 3 and B's 1 free slots: about
    // 3000 of 4000 for A, accepted between 2800 and 3200.
    for (int i = 0; i < rounds; ++i) {
        FTPSiteAccessData mirror;
        // Stops early if the pool ever refuses, so a broken pool fails the count check instead of
        // looping on.
        if (pool.getRandomMirror(mirror) != 0)
            break;
        if (mirror.name == QLatin1String("A"))
            ++chosenA;
        pool.releaseMirror(mirror.name);
    }
    RandomGenerator::setProgram(nullptr);
    QVERIFY2(
        chosenA > 2800 && chosenA < 3200,
        qPrintable(QStringLiteral("A chosen %1 times of %2, expected about 3000").arg(chosenA).arg(rounds)));
}

void tst_Mirrors::fasterMirror_data()
{
    // Each mirror: name, free slot, rates its transfers told the pool (bytes per second).
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("expected");

    // Asked for mirror "a", whose transfer runs at 1000 B/s; faster means over 4000 B/s.
    QTest::newRow("the fastest with a free slot")
        << QStringList {"a free 9000,9000,9000", "b free 5000,5000,5000", "c free 8000,8000,8000"} << "a";
    // Here "a" asks and is not offered even though it is listed, and c at 8000 B/s beats b at
    // 5000.
    QTest::newRow("the fastest other than the asking one")
        << QStringList {"a free 1000,1000,1000", "b free 5000,5000,5000", "c free 8000,8000,8000"} << "c";
    // 3900 B/s is below the 1000 × 4.0 = 4000 B/s threshold.
    QTest::newRow("not fast enough") << QStringList {"a free 1000,1000,1000", "b free 3900,3900,3900"} << "";
    // b is fast but its only slot is taken, so it is not offered.
    QTest::newRow("no free slot") << QStringList {"a free 1000,1000,1000", "b full 9000,9000,9000"} << "";
    QTest::newRow("fewer than three transfers say little")
        << QStringList {"a free 1000,1000,1000", "b free 90000,90000"} << "";
    // b's early 90000 B/s is followed by five transfers at 1000 B/s, and it is not offered.
    QTest::newRow("a mirror that slowed down")
        << QStringList {"a free 1000", "b free 90000,1000,1000,1000,1000,1000"} << "";
}

// Each row string is "name free|full rate,rate,...". Every mirror gets one slot, taken when it is
// marked "full", and its rates are fed to noteTransferRate in the order listed.
void tst_Mirrors::fasterMirror()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, expected);
    Mirrors pool(nullptr);
    for (const QString& line : std::as_const(entries)) {
        const QStringList parts = line.split(QLatin1Char(' '));
        pool.mirrors << entry(parts.at(0), 1, parts.at(1) == QLatin1String("full") ? 1 : 0);
        for (const QString& rate : parts.at(2).split(QLatin1Char(',')))
            pool.noteTransferRate(parts.at(0), rate.toDouble());
    }
    // "a" asks in the first row only as an outsider: another name excludes nobody there.
    const QString asking = expected == QLatin1String("a") ? QStringLiteral("z") : QStringLiteral("a");
    double rate = 0;
    // The caller's rate is 1000 B/s and the factor is 4.0. The rate written back is 0 when no
    // mirror is offered and above 4000 when one is.
    QCOMPARE(pool.fasterMirror(asking, 1000, 4.0, &rate), expected);
    QVERIFY(expected.isEmpty() ? rate == 0 : rate > 4000);
}

void tst_Mirrors::slowMirrorLeavesAfterThreeMoves()
{
    Mirrors pool(nullptr);
    // "slow" is given four slots and retries 0, so an ordinary error would remove it at once; the
    // two calls that return false show movedAway counts separately from errors.
    pool.mirrors = {entry(QStringLiteral("slow"), 4, 0, 0), entry(QStringLiteral("other"), 1)};
    QSignalSpy messages(&pool, &Mirrors::message);
    // The first two moves away return false and keep the mirror, and the third returns true,
    // removes it and sends one message.
    QVERIFY(!pool.movedAway(QStringLiteral("slow")));
    QVERIFY(!pool.movedAway(QStringLiteral("slow")));
    QCOMPARE(names(pool), (QStringList {"slow", "other"}));
    QVERIFY(pool.movedAway(QStringLiteral("slow")));
    QCOMPARE(names(pool), QStringList {"other"});
    QCOMPARE(SpyTexts::of(messages),
             QStringList {"Mirror slow is too slow; asking it for nothing more in this run"});
    // No error was counted against the other one, and a mirror already gone stays gone quietly.
    QVERIFY(!pool.movedAway(QStringLiteral("slow")));
    QCOMPARE(messages.count(), 1);
}

// Good answers allow more requests in flight than there are slots: 3 slots with 4 good answers
// take 3 + 4 × 2 = 11. With a pool slot limit of 2 and 5 answers, 2 + 5 × 2 = 12 are taken. A
// single slot stops at 32.
void tst_Mirrors::requestsInFlight_data()
{
    QTest::addColumn<int>("slots"); // of the one mirror
    QTest::addColumn<int>("slotLimit"); // of the pool; 0 none
    QTest::addColumn<int>("goodAnswers");
    QTest::addColumn<QString>("then"); // "", "error" or "refused"
    QTest::addColumn<QList<qint64>>("sizes"); // of the requests asked for, in order
    QTest::addColumn<int>("taken"); // how many of them the pool hands out
    QTest::addColumn<int>("slotsUsed");

    // Forty small requests, more than any row is expected to take.
    const QList<qint64> small(40, 4096);
    QTest::newRow("a new mirror: one per slot") << 3 << 0 << 0 << QString() << small << 3 << 3;
    QTest::newRow("each good answer two more") << 3 << 0 << 4 << QString() << small << 11 << 3;
    QTest::newRow("the pool's slot limit") << 3 << 2 << 0 << QString() << small << 2 << 2;
    QTest::newRow("good answers within the slot limit") << 3 << 2 << 5 << QString() << small << 12 << 2;
    QTest::newRow("at most 32 per slot") << 1 << 0 << 1000 << QString() << small << 32 << 1;
    // A size of -1 is unknown, and each such request takes a whole slot, so only 3 of the 5 are
    // handed out.
    QTest::newRow("unknown sizes wait for a slot of their own")
        << 3 << 0 << 10 << QString() << QList<qint64>(5, -1) << 3 << 3;
    // Each 600000-byte request fills a slot, so the 4096-byte request behind them gets nothing.
    QTest::newRow("nothing behind what fills a slot")
        << 3 << 0 << 10 << QString() << QList<qint64> {600000, 600000, 600000, 4096} << 3 << 3;
    // With two slots, small and large requests mixed in this order yield four of the five.
    QTest::newRow("large ones behind small ones")
        << 2 << 0 << 10 << QString() << QList<qint64> {4096, 4096, 600000, 600000, 4096} << 4 << 2;
    // After a counted error the earlier good answers no longer help, and the mirror is back to one
    // request per slot.
    QTest::newRow("a counted error starts over")
        << 3 << 0 << 10 << QStringLiteral("error") << small << 3 << 3;
    // After stopPipelining the mirror also takes one request per slot, and that call sends one
    // message.
    QTest::newRow("a server that refuses requests in a row")
        << 3 << 0 << 10 << QStringLiteral("refused") << small << 3 << 3;
}

// Requests the sizes in order and keeps only the successful copies. The number of distinct
// copy.slot values must equal the entry's inUse, and requestsInFlight must equal the number taken.
void tst_Mirrors::requestsInFlight()
{
    QFETCH(int, slots);
    QFETCH(int, slotLimit);
    QFETCH(int, goodAnswers);
    QFETCH(QString, then);
    QFETCH(QList<qint64>, sizes);
    QFETCH(int, taken);
    QFETCH(int, slotsUsed);

    Mirrors pool(nullptr);
    pool.mirrors = {entry(QStringLiteral("m"), slots, 0, 5)};
    if (slotLimit > 0)
        pool.setSlotLimit(slotLimit);
    QSignalSpy messages(&pool, &Mirrors::message);
    for (int i = 0; i < goodAnswers; ++i)
        pool.noteGoodAnswer(QStringLiteral("m"));
    if (then == QLatin1String("error"))
        pool.addMirrorError(QStringLiteral("m"));
    else if (then == QLatin1String("refused"))
        pool.stopPipelining(QStringLiteral("m"));

    QList<FTPSiteAccessData> copies;
    for (const qint64 size : std::as_const(sizes)) {
        FTPSiteAccessData mirror;
        if (pool.getRandomMirror(mirror, size) == 0)
            copies.append(mirror);
    }
    QCOMPARE(copies.size(), taken);
    QSet<int> used;
    for (const FTPSiteAccessData& copy : std::as_const(copies))
        used.insert(copy.slot);
    QCOMPARE(used.size(), slotsUsed);
    QCOMPARE(pool.mirrors.first().inUse, slotsUsed);
    QCOMPARE(pool.requestsInFlight(QStringLiteral("m")), taken);
    QCOMPARE(SpyTexts::of(messages).size(), then == QLatin1String("refused") ? 1 : 0);

    // Everything given back, in any order, leaves the mirror as it was.
    for (qsizetype i = copies.size() - 1; i >= 0; --i) {
        const qint64 size = sizes.at(i);
        pool.releaseMirror(QStringLiteral("m"), copies.at(i).slot, size);
    }
    QCOMPARE(pool.mirrors.first().inUse, 0);
    QCOMPARE(pool.requestsInFlight(QStringLiteral("m")), 0);
}

void tst_Mirrors::waitersAreWokenInTheirOrder()
{
    Mirrors pool(nullptr);
    pool.mirrors = {entry(QStringLiteral("m"), 1)};
    FTPSiteAccessData holder;
    // The holder takes the only slot, so every later request gets 2 until it is released.
    QCOMPARE(pool.getRandomMirror(holder, 100), 0);

    QStringList woken;
    QObject first;
    QObject second;
    // This waiter is destroyed before the release; its callback would record "second", so an extra
    // entry in woken would show it ran.
    auto gone = std::make_unique<QObject>();
    for (QObject* waiter : {&first, gone.get(), &second}) {
        FTPSiteAccessData none;
        QCOMPARE(pool.getRandomMirror(none, 100), 2);
        // Every waiter other than first is labelled "second".
        pool.waitForRequest(waiter, [&woken, &pool, waiter, &first] {
            woken.append(waiter == &first ? QStringLiteral("first") : QStringLiteral("second"));
            FTPSiteAccessData mirror;
            // Taking the slot inside the callback is what leaves nothing for the next waiter after
            // the release.
            pool.getRandomMirror(mirror, 100);
        });
    }
    // Destroys the middle waiter while it is still registered.
    gone.reset();
    pool.releaseMirror(QStringLiteral("m"), holder.slot, 100);
    QVERIFY(woken.isEmpty()); // never from inside the release
    // The first takes the slot; nothing is left to wake the second for.
    QTRY_COMPARE(woken, QStringList({"first"}));
    // Waits a moment so that a stray wake-up of the second waiter would have time to show.
    QTest::qWait(20);
    QCOMPARE(woken, QStringList({"first"}));
    // The pool empties: whoever waits hears it.
    pool.removeMirror(QStringLiteral("m"));
    QTRY_COMPARE(woken, QStringList({"first", "second"}));
}

// QTEST_GUILESS_MAIN creates the QCoreApplication that installTranslator and the event loop behind
// QTRY_COMPARE and qWait require.
QTEST_GUILESS_MAIN(tst_Mirrors)
#include "tst_mirrors.moc"
