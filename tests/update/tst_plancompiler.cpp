// The plan compiler on real folders: a product ini in the temporary directory, installed files in
// a scratch installation, and the three lists it yields (or its refusal).

#include "Configuration.h"
#include "FileSpecifications.h"
#include "InstalledDigests.h"
#include "MakeDownloadReplaceListFunc.h"
#include "MakeDownloadReplaceListTaskSpecification.h"
#include "PatchList.h"
#include "ReleaseIndex.h"
#include "SpyTexts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

using FileMap = QMap<QString, QByteArray>;
using PatchRecords = QList<PatchRecord>;
// Registers PatchRecords as a metatype so patchesArePlanned_data can use it as a column type.
Q_DECLARE_METATYPE(PatchRecords)

namespace {
// 11 bytes; the upper-case rows spell this size out as "::11".
const QByteArray alpha = "alpha file\n";
// 27 bytes, so beta differs from alpha in both content and size. The patch rows rely on both
// differences.
const QByteArray beta = "beta file, a different one\n";
// Stands for the gzip form of `alpha` on the mirror; the compiler never unpacks anything.
const QByteArray packedAlpha = "\x1f\x8b packed alpha";

// Lower-case hex, as the ini entries are written. The upper-case rows change case on purpose.
QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// "md5::size" of data.
QString entry(const QByteArray& data)
{
    // For alpha this gives alpha's MD5 hex, then "::11".
    return md5(data) + QStringLiteral("::") + QString::number(data.size());
}

// The five-field form: stored bytes `packed`, unpacked to `name` with the content `unpacked`.
QString packedEntry(const QByteArray& packed, const QByteArray& unpacked, const QString& name)
{
    // Five fields: packed MD5, packed size, unpacked MD5, unpacked size and the name the unpacked
    // file is installed under.
    return entry(packed) + QStringLiteral("::") + entry(unpacked) + QStringLiteral("::") + name;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// One line per planned record, so that a whole plan compares at once and prints readably.
QStringList describeDownloads(const FileSpecifications& plan)
{
    QStringList lines;
    for (const FileDownloadSpecification& d : plan.downloads)
        lines << QStringLiteral("%1|%2|%3|%4").arg(d.section, d.fileName, d.md5).arg(d.size);
    return lines;
}

QStringList describeReplaces(const FileSpecifications& plan)
{
    QStringList lines;
    for (const FileReplaceSpecification& r : plan.replaces)
        lines << QStringLiteral("%1|%2|%3|%4|%5")
                     .arg(r.section, r.fileName, r.unzipMd5)
                     .arg(r.unzipSize)
                     .arg(r.unzipFileName);
    return lines;
}

// Entries no ini could produce. A successful compile must replace them all, and a refused one must
// leave them exactly as they are.
FileSpecifications sentinelPlan()
{
    FileSpecifications plan;
    plan.downloads.append(
        {QStringLiteral("old"), QStringLiteral("kept.bin"), md5(beta), 7, QByteArray(), {}});
    plan.replaces.append({QStringLiteral("old"), QStringLiteral("kept.bin"), QString(), 0, QString(),
                          QByteArray(), QString()});
    plan.deletes.append(QStringLiteral("kept.txt"));
    return plan;
}
} // namespace

class tst_PlanCompiler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void compilesPlan_data();
    void compilesPlan();
    void refusesIni_data();
    void refusesIni();
    void progressReachesOneWithLastEntry();
    void manyEntriesKeepIniOrder();
    void recompilesFromScratchAfterReset();
    void specialFilesAreNotRead_data();
    void specialFilesAreNotRead();
    void patchesArePlanned_data();
    void patchesArePlanned();
    void installedFilesHashedAhead_data();
    void installedFilesHashedAhead();

private:
    // Named after the configured clientType, which the compiler reads its product ini from in the
    // temporary directory.
    QString iniPath() const { return m_temp->filePath(QStringLiteral("Kelvaro3.ini")); }
    // The installation sits one level below the scratch root, so "../victim" from inside it names
    // a real file.
    QString installPath() const { return m_install->filePath(QStringLiteral("inst")); }
    void putFiles(const QString& dir, const FileMap& files);
    // Runs the task to its end; the shared plan is `plan`.
    bool runTask(FileSpecifications& plan, QStringList* messages);

    // Created afresh in init() for every test function, so no row sees files from another.
    std::unique_ptr<QTemporaryDir> m_install;
    std::unique_ptr<QTemporaryDir> m_temp;
    Configuration m_configuration;
};

void tst_PlanCompiler::init()
{
    m_install = std::make_unique<QTemporaryDir>();
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_install->isValid() && m_temp->isValid());
    // The installation is a folder inside the scratch folder, so that an escaping entry has a
    // victim beside it to name.
    QVERIFY(QDir().mkpath(installPath()));
    QVERIFY(writeFile(m_install->filePath(QStringLiteral("victim")), beta));
    // Points the compiler at the scratch installation. cleanup() clears the override before the
    // folders are removed.
    Configuration::setAppRootPathOverride(installPath());
    m_configuration.clientType = QStringLiteral("Kelvaro3");
    m_configuration.tempDir = m_temp->path();
}

void tst_PlanCompiler::cleanup()
{
    Configuration::setAppRootPathOverride(QString());
    m_install.reset();
    m_temp.reset();
}

void tst_PlanCompiler::putFiles(const QString& dir, const FileMap& files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY2(writeFile(dir + QLatin1Char('/') + it.key(), it.value()), qPrintable(it.key()));
}

bool tst_PlanCompiler::runTask(FileSpecifications& plan, QStringList* messages)
{
    // The task gets the caller's plan, so its lists are read back from `plan` after the run.
    MakeDownloadReplaceListTaskSpecification task(&m_configuration, plan, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy message(&task, &TaskSpecification::message);
    task.execute();
    // Waits up to 20 seconds for either outcome. On a timeout it returns false and leaves the
    // messages unset.
    if (!QTest::qWaitFor([&] { return finished.count() + canceled.count() > 0; }, 20000))
        return false;
    *messages = SpyTexts::of(message);
    // Success means exactly one finished, no canceled and StateFinished. Anything else counts as a
    // refusal.
    return finished.count() == 1 && canceled.isEmpty() && task.state == StateFinished;
}

void tst_PlanCompiler::compilesPlan_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<FileMap>("installed");
    QTest::addColumn<FileMap>("downloaded");
    QTest::addColumn<QStringList>("downloads");
    QTest::addColumn<QStringList>("replaces");
    QTest::addColumn<QStringList>("deletes");

    // One entry: section bin, key lib/a.so, alpha's MD5 and size 11.
    const QString a = QStringLiteral("[bin]\nlib/a.so=") + entry(alpha) + QLatin1Char('\n');
    const QString downloadA = QStringLiteral("bin|lib/a.so|%1|%2").arg(md5(alpha)).arg(alpha.size());
    const QString replaceA = QStringLiteral("bin|lib/a.so||0|");

    // The installed file matches the entry, so nothing is planned. The sentinel entries must still
    // be gone.
    QTest::newRow("up to date") << a << FileMap {{"lib/a.so", alpha}} << FileMap() << QStringList()
                                << QStringList() << QStringList();
    QTest::newRow("not installed") << a << FileMap() << FileMap() << QStringList {downloadA}
                                   << QStringList {replaceA} << QStringList();
    QTest::newRow("outdated") << a << FileMap {{"lib/a.so", beta}} << FileMap() << QStringList {downloadA}
                              << QStringList {replaceA} << QStringList();
    // A copy in the temporary directory under the key that matches the entry is not fetched again,
    // but it is still queued for replacement.
    QTest::newRow("valid copy already downloaded")
        << a << FileMap {{"lib/a.so", beta}} << FileMap {{"lib/a.so", alpha}} << QStringList()
        << QStringList {replaceA} << QStringList();
    // The downloaded copy does not match, so it is fetched again.
    QTest::newRow("corrupt copy already downloaded")
        << a << FileMap {{"lib/a.so", beta}} << FileMap {{"lib/a.so", beta}} << QStringList {downloadA}
        << QStringList {replaceA} << QStringList();
    // A folder at the installed path cannot match, so it is planned like an outdated file.
    QTest::newRow("a folder where the file is installed")
        << a << FileMap {{"lib/a.so/inner", beta}} << FileMap() << QStringList {downloadA}
        << QStringList {replaceA} << QStringList();
    // The ini gives the MD5 in upper case. The row expects nothing planned, so the MD5 comparison
    // ignores case.
    QTest::newRow("upper-case md5") << QStringLiteral("[bin]\nlib/a.so=") + md5(alpha).toUpper()
            + QStringLiteral("::11\n")
                                    << FileMap {{"lib/a.so", alpha}} << FileMap() << QStringList()
                                    << QStringList() << QStringList();
    QTest::newRow("upper-case md5 of a downloaded copy")
        << QStringLiteral("[bin]\nlib/a.so=") + md5(alpha).toUpper() + QStringLiteral("::11\n") << FileMap()
        << FileMap {{"lib/a.so", alpha}} << QStringList() << QStringList {replaceA} << QStringList();
    // Only names that exist are queued for deletion. never/there has no file, and keep.txt is not
    // named. The list is sorted before comparing.
    QTest::newRow("delete only") << QStringLiteral("[delete]\nold.txt=\nlib/gone.so=\nnever/there=\n")
                                 << FileMap {{"old.txt", beta}, {"lib/gone.so", beta}, {"keep.txt", beta}}
                                 << FileMap() << QStringList() << QStringList()
                                 << QStringList {"lib/gone.so", "old.txt"};
    // An empty size and a non-numeric one are both planned as 0. The two-field form stays valid.
    QTest::newRow("one checksum and an empty size")
        << QStringLiteral("[bin]\nx=") + md5(alpha) + QStringLiteral("::\n") << FileMap() << FileMap()
        << QStringList {QStringLiteral("bin|x|%1|0").arg(md5(alpha))} << QStringList {"bin|x||0|"}
        << QStringList();
    QTest::newRow("size that is not a number")
        << QStringLiteral("[bin]\nx=") + md5(alpha) + QStringLiteral("::big\n") << FileMap() << FileMap()
        << QStringList {QStringLiteral("bin|x|%1|0").arg(md5(alpha))} << QStringList {"bin|x||0|"}
        << QStringList();

    // a.gz is the stored name, and the unpacked content is installed as bin/a.
    const QString packed =
        QStringLiteral("[pack]\na.gz=") + packedEntry(packedAlpha, alpha, "bin/a") + QLatin1Char('\n');
    const QString replacePacked = QStringLiteral("pack|a.gz|%1|%2|bin/a").arg(md5(alpha)).arg(alpha.size());
    // The installed bin/a already holds alpha, so nothing is planned, even though no a.gz exists
    // anywhere.
    QTest::newRow("unpacked file installed, no packed copy anywhere")
        << packed << FileMap {{"bin/a", alpha}} << FileMap() << QStringList() << QStringList()
        << QStringList();
    // The a.gz in the installation is not counted as a download. The download carries the packed
    // MD5 and size, and the replacement carries alpha's MD5, 11 and bin/a.
    QTest::newRow("unpacked file outdated")
        << packed << FileMap {{"bin/a", beta}, {"a.gz", packedAlpha}} << FileMap()
        << QStringList {QStringLiteral("pack|a.gz|%1|%2").arg(md5(packedAlpha)).arg(packedAlpha.size())}
        << QStringList {replacePacked} << QStringList();
    // A packed copy in the temporary directory that matches the packed MD5 is reused, so only the
    // replacement is planned.
    QTest::newRow("unpacked file outdated, packed copy already downloaded")
        << packed << FileMap() << FileMap {{"a.gz", packedAlpha}} << QStringList()
        << QStringList {replacePacked} << QStringList();

    // An empty fifth field: installed under the key, compared with the first MD5.
    const QString emptyName = QStringLiteral("[bin]\na=") + entry(alpha) + QStringLiteral("::") + md5(beta)
        + QStringLiteral("::9::\n");
    // With the fifth field empty, the file is installed under the key a and checked against the
    // first MD5, alpha's.
    QTest::newRow("empty unzip name, up to date") << emptyName << FileMap {{"a", alpha}} << FileMap()
                                                  << QStringList() << QStringList() << QStringList();
    // The replacement takes the second MD5 (beta's) and the size 9, with an empty unzip name.
    QTest::newRow("empty unzip name, outdated")
        << emptyName << FileMap {{"a", beta}} << FileMap()
        << QStringList {QStringLiteral("bin|a|%1|%2").arg(md5(alpha)).arg(alpha.size())}
        << QStringList {QStringLiteral("bin|a|%1|9|").arg(md5(beta))} << QStringList();

    // Both the key before any section and the one in General are dropped. Only lib/a.so is
    // checked.
    QTest::newRow("keys above the first section and in General are ignored")
        << QStringLiteral("top=") + entry(alpha) + QStringLiteral("\n[General]\ng=") + entry(alpha)
            + QLatin1Char('\n') + a
        << FileMap {{"lib/a.so", alpha}} << FileMap() << QStringList() << QStringList() << QStringList();
    // Entries are planned per section in ini order, with no merging by key.
    QTest::newRow("the same key in two sections is planned twice")
        << a + QStringLiteral("[other]\nlib/a.so=") + entry(alpha) + QLatin1Char('\n') << FileMap()
        << FileMap()
        << QStringList {downloadA, QStringLiteral("other|lib/a.so|%1|%2").arg(md5(alpha)).arg(alpha.size())}
        << QStringList {replaceA, "other|lib/a.so||0|"} << QStringList();
    // The unzip name is kept whole, comma included, and is not split into two names.
    QTest::newRow("a comma in the unzip name")
        << QStringLiteral("[pack]\na.gz=") + packedEntry(packedAlpha, alpha, "bin/a,b") + QLatin1Char('\n')
        << FileMap() << FileMap()
        << QStringList {QStringLiteral("pack|a.gz|%1|%2").arg(md5(packedAlpha)).arg(packedAlpha.size())}
        << QStringList {QStringLiteral("pack|a.gz|%1|%2|bin/a,b").arg(md5(alpha)).arg(alpha.size())}
        << QStringList();

    // Old copies that an interrupted run left behind go with this run's deletion stage, except
    // those of the updater's special files, which only the next start removes.
    QTest::newRow("stale old copy of an up-to-date file")
        << a << FileMap {{"lib/a.so", alpha}, {"lib/_old_a.so", beta}} << FileMap() << QStringList()
        << QStringList() << QStringList {"lib/_old_a.so"};
    // The stale copy goes to deletion alongside the download and the replacement of the outdated
    // file.
    QTest::newRow("stale old copy of an outdated file")
        << a << FileMap {{"lib/a.so", beta}, {"lib/_old_a.so", beta}} << FileMap() << QStringList {downloadA}
        << QStringList {replaceA} << QStringList {"lib/_old_a.so"};
    // The stale copy is queued even when the file it was kept for is absent.
    QTest::newRow("stale old copy of a file no longer installed")
        << a << FileMap {{"lib/_old_a.so", beta}} << FileMap() << QStringList {downloadA}
        << QStringList {replaceA} << QStringList {"lib/_old_a.so"};
    // Old copies are looked for beside the installed name bin/a, not the stored name a.gz. That is
    // why _old_a.gz stays.
    QTest::newRow("stale old copy of an unpacked file")
        << packed << FileMap {{"bin/a", alpha}, {"bin/_old_a", beta}, {"_old_a.gz", beta}} << FileMap()
        << QStringList() << QStringList() << QStringList {"bin/_old_a"};
    // update and libqgif.so are both up to date, and their old copies are not queued.
    QTest::newRow("stale old copy of a special file stays")
        << QStringLiteral("[bin]\nupdate=") + entry(alpha) + QStringLiteral("\nlibqgif.so=") + entry(alpha)
            + QLatin1Char('\n')
        << FileMap {{"update", alpha},
                    {"_old_update", beta},
                    {"libqgif.so", alpha},
                    {"_old_libqgif.so", beta}}
        << FileMap() << QStringList() << QStringList() << QStringList();
    // The delete section and the stale-copy search both name lib/_old_a.so, but it is queued only
    // once.
    QTest::newRow("stale old copy also named in the delete section is queued once")
        << a + QStringLiteral("[delete]\nlib/_old_a.so=\n")
        << FileMap {{"lib/a.so", alpha}, {"lib/_old_a.so", beta}} << FileMap() << QStringList()
        << QStringList() << QStringList {"lib/_old_a.so"};
    // Only the installed name is the updater's to take; a folder or a download may carry it.
    QTest::newRow("old-copy prefix on a folder and on a packed download")
        << QStringLiteral("[pack]\n_old_a.gz=") + packedEntry(packedAlpha, alpha, "_old_bin/a")
            + QLatin1Char('\n')
        << FileMap {{"_old_bin/a", alpha}} << FileMap() << QStringList() << QStringList() << QStringList();
}

// The plan starts as the sentinel, so equal lists also show that nothing from before the run
// survived.
void tst_PlanCompiler::compilesPlan()
{
    QFETCH(QString, ini);
    QFETCH(FileMap, installed);
    QFETCH(FileMap, downloaded);
    QFETCH(QStringList, downloads);
    QFETCH(QStringList, replaces);
    QFETCH(QStringList, deletes);

    QVERIFY(writeFile(iniPath(), ini.toUtf8()));
    putFiles(installPath(), installed);
    putFiles(m_temp->path(), downloaded);

    FileSpecifications plan = sentinelPlan();
    QStringList messages;
    QVERIFY2(runTask(plan, &messages), qPrintable(messages.join(QLatin1Char('\n'))));
    QCOMPARE(describeDownloads(plan), downloads);
    QCOMPARE(describeReplaces(plan), replaces);
    // Deletions are sorted because these rows list them alphabetically. manyEntriesKeepIniOrder
    // checks their order instead.
    QStringList sortedDeletes = plan.deletes;
    sortedDeletes.sort();
    QCOMPARE(sortedDeletes, deletes);
    // A successful compile reports only its start message, with no warning.
    QCOMPARE(messages, QStringList {"Compiling download and replace list"});
}

void tst_PlanCompiler::refusesIni_data()
{
    QTest::addColumn<QString>("ini"); // null: no file at all
    QTest::addColumn<QString>("message");

    const QString noFiles = QStringLiteral("No files in product ini");
    const QString invalid = QStringLiteral("Warning: product ini contains invalid line in section %1");
    const QString good = QStringLiteral("[bin]\na=") + entry(alpha) + QLatin1Char('\n');

    // A null ini writes no file at all. The next row writes an empty one.
    QTest::newRow("no file") << QString() << noFiles;
    QTest::newRow("empty file") << QStringLiteral("") << noFiles;
    QTest::newRow("sections without keys") << QStringLiteral("[bin]\n[delete]\n") << noFiles;
    QTest::newRow("only keys above the first section") << QStringLiteral("a=") + entry(alpha) << noFiles;
    // type and version are keys before any section, which are ignored, so no file entries remain.
    QTest::newRow("only the release's own name") << QStringLiteral("type=Kelvaro3\nversion=13\n") << noFiles;
    QTest::newRow("a folder in place of the ini") << QStringLiteral("<folder>") << noFiles;

    // Only two and five fields are valid. A trailing "::" makes three.
    QTest::newRow("three fields: a trailing ::")
        << QStringLiteral("[bin]\na=") + entry(alpha) + QStringLiteral("::\n") << invalid.arg("bin");
    QTest::newRow("one field") << QStringLiteral("[bin]\na=") + md5(alpha) + QLatin1Char('\n')
                               << invalid.arg("bin");
    QTest::newRow("four fields") << QStringLiteral("[bin]\na=a::1::b::2\n") << invalid.arg("bin");
    QTest::newRow("six fields") << QStringLiteral("[bin]\na=a::1::b::2::c::\n") << invalid.arg("bin");
    // The warning names the section holding the bad line, here the last one after a valid section.
    QTest::newRow("invalid line in the last section") << good + QStringLiteral("[zzz]\nb=") + entry(beta)
            + QStringLiteral("\nc=x::1::2\n") << invalid.arg("zzz");

    // Paths that would leave the installation or the temporary directory.
    QTest::newRow("key climbing out")
        << QStringLiteral("[bin]\n../etc/x=") + entry(alpha) << invalid.arg("bin");
    QTest::newRow("key climbing out from a folder")
        << QStringLiteral("[bin]\nlib/../../x=") + entry(alpha) << invalid.arg("bin");
    // "." would make the entry the installation folder itself.
    QTest::newRow("key naming the directory itself")
        << QStringLiteral("[bin]\n.=") + entry(alpha) << invalid.arg("bin");
    QTest::newRow("unzip name absolute")
        << QStringLiteral("[bin]\na.gz=") + packedEntry(packedAlpha, alpha, "/etc/passwd")
        << invalid.arg("bin");
    QTest::newRow("unzip name climbing out")
        << QStringLiteral("[bin]\na.gz=") + packedEntry(packedAlpha, alpha, "../../x") << invalid.arg("bin");
    QTest::newRow("unzip name climbing out from a folder")
        << QStringLiteral("[bin]\na.gz=") + packedEntry(packedAlpha, alpha, "bin/../../x")
        << invalid.arg("bin");
    // "./" names the installation as the unpacked file.
    QTest::newRow("unzip name naming the installation itself")
        << QStringLiteral("[bin]\na.gz=") + packedEntry(packedAlpha, alpha, "./") << invalid.arg("bin");
    QTest::newRow("delete entry climbing out")
        << good + QStringLiteral("[delete]\n../victim=\n") << invalid.arg("delete");
    QTest::newRow("delete entry climbing out from a folder")
        << good + QStringLiteral("[delete]\nlib/../../victim=\n") << invalid.arg("delete");

    // The deletion runs after the replacement, so such a file would be installed, then removed.
    QTest::newRow("delete entry naming an installed file")
        << good + QStringLiteral("[delete]\na=\n") << invalid.arg("delete");
    // lib//./a.so is the same path as lib/a.so once the extra slash and dot are removed, and it is
    // refused the same way.
    QTest::newRow("delete entry naming an installed file, spelled otherwise")
        << QStringLiteral("[bin]\nlib/a.so=") + entry(alpha) + QStringLiteral("\n[delete]\nlib//./a.so=\n")
        << invalid.arg("delete");
    // The unpacked name lib/a.so counts as installed, so deleting it is refused.
    QTest::newRow("delete entry naming an unpacked file") << QStringLiteral("[bin]\na.gz=")
            + packedEntry(packedAlpha, alpha, "lib/a.so")
            + QStringLiteral("\n[delete]\nlib/a.so=\n") << invalid.arg("delete");

    // The old-copy prefix is the updater's: an installed file of that name would be taken for the
    // old copy of another one and deleted, or could never be put in place.
    QTest::newRow("installed name with the old-copy prefix")
        << QStringLiteral("[bin]\n_old_a=") + entry(alpha) << invalid.arg("bin");
    QTest::newRow("installed name in a folder with the old-copy prefix")
        << QStringLiteral("[bin]\nlib/_old_a.so=") + entry(alpha) << invalid.arg("bin");
    QTest::newRow("unzip name with the old-copy prefix")
        << QStringLiteral("[bin]\na.gz=") + packedEntry(packedAlpha, alpha, "bin/_old_a")
        << invalid.arg("bin");

    // A NUL ends the name the file system sees: the entry would write through the shorter name.
    QTest::newRow("NUL in a key") << QStringLiteral("[bin]\nlib/a.so%00.txt=") + entry(alpha)
                                  << invalid.arg("bin");
    QTest::newRow("NUL in an unzip name")
        << QStringLiteral("[bin]\na.gz=") + packedEntry(packedAlpha, alpha, "bin/a\\0.txt")
        << invalid.arg("bin");
    // The warning carries the decoded section name with its NUL, built here as "bin", QChar(0),
    // "x".
    QTest::newRow("NUL in a section name") << QStringLiteral("[bin%00x]\na=") + entry(alpha)
                                           << invalid.arg(QStringLiteral("bin") + QChar(0) + 'x');
    QTest::newRow("NUL in a delete entry")
        << good + QStringLiteral("[delete]\nold.txt%00.bak=\n") << invalid.arg("delete");
}

void tst_PlanCompiler::refusesIni()
{
    QFETCH(QString, ini);
    QFETCH(QString, message);

    // "<folder>" puts a directory where the ini would be. It must read as an ini without files.
    if (ini == QLatin1String("<folder>"))
        QVERIFY(QDir().mkpath(iniPath()));
    else if (!ini.isNull())
        QVERIFY(writeFile(iniPath(), ini.toUtf8()));

    FileSpecifications plan = sentinelPlan();
    // The plan is taken down as text before the run, so a refusal can be shown to leave every list
    // untouched.
    const QStringList before = describeDownloads(plan) + describeReplaces(plan) + plan.deletes;
    QStringList messages;
    QVERIFY2(!runTask(plan, &messages), "the compilation succeeded");
    // Exactly the start message, then the row's refusal text.
    QCOMPARE(messages, QStringList({"Compiling download and replace list", message}));
    QCOMPARE(describeDownloads(plan) + describeReplaces(plan) + plan.deletes, before);
}

void tst_PlanCompiler::progressReachesOneWithLastEntry()
{
    // Three entries, one of them a delete: the fractions are 1/3, 2/3 and exactly 1.
    QVERIFY(writeFile(iniPath(),
                      (QStringLiteral("[bin]\na=") + entry(alpha) + QStringLiteral("\nb=") + entry(beta)
                       + QStringLiteral("\n[delete]\nold=\n"))
                          .toUtf8()));
    FileSpecifications plan;
    // run() works synchronously and returns success. The spy collects the progress reports emitted
    // during it.
    MakeDownloadReplaceListFunc func(&m_configuration, plan);
    QSignalSpy progress(&func, &ASyncFunc::progress);
    QVERIFY(func.run());
    QCOMPARE(progress.count(), 3);
    QCOMPARE(progress.at(0).first().toDouble(), 1.0 / 3.0);
    QCOMPARE(progress.at(1).first().toDouble(), 2.0 / 3.0);
    // Exact equality, because QCOMPARE on doubles allows a small difference and would accept a
    // last value just below 1.0.
    QVERIFY2(progress.at(2).first().toDouble() == 1.0, "the last entry does not report exactly 1.0");
}

void tst_PlanCompiler::manyEntriesKeepIniOrder()
{
    // Enough entries that the checks run on several threads: the lists and the progress must
    // still follow the ini, whichever check ends first. Every third file is installed and up to
    // date, every fifth has a valid download; the large ones take longer to check.
    QString ini = QStringLiteral("[bin]\n");
    QStringList expectedDownloads;
    QStringList expectedReplaces;
    QStringList expectedDeletes;
    // Of 300 files, 100 (i divisible by 3) are installed and up to date, and the other 200 are
    // queued for replacement.
    for (int i = 0; i < 300; ++i) {
        const QString name = QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0'));
        // Every seventh file is 300000 bytes of the byte i, so its check takes longer than the
        // short ones.
        const QByteArray data = i % 7 == 0 ? QByteArray(300000, char(i)) : name.toUtf8();
        ini += name + QLatin1Char('=') + entry(data) + QLatin1Char('\n');
        if (i % 3 == 0) {
            QVERIFY(writeFile(installPath() + QLatin1Char('/') + name, data));
            continue;
        }
        expectedReplaces << name;
        // Files with i divisible by 5 but not by 3, 40 of them, already have a valid download. The
        // other 160 are downloaded.
        if (i % 5 == 0)
            QVERIFY(writeFile(m_temp->filePath(name), data));
        else
            expectedDownloads << name;
    }
    ini += QStringLiteral("[delete]\n");
    // 40 delete entries, of which the 20 even ones exist. So there are 300 + 40 = 340 progress
    // reports.
    for (int i = 0; i < 40; ++i) {
        const QString name = QStringLiteral("old%1").arg(i, 2, 10, QLatin1Char('0'));
        ini += name + QStringLiteral("=\n");
        if (i % 2 == 0) {
            QVERIFY(writeFile(installPath() + QLatin1Char('/') + name, beta));
            expectedDeletes << name;
        }
    }
    QVERIFY(writeFile(iniPath(), ini.toUtf8()));

    FileSpecifications plan;
    MakeDownloadReplaceListFunc func(&m_configuration, plan);
    QSignalSpy progress(&func, &ASyncFunc::progress);
    QVERIFY(func.run());
    QStringList downloads;
    for (const FileDownloadSpecification& d : std::as_const(plan.downloads))
        downloads << d.fileName;
    QStringList replaces;
    for (const FileReplaceSpecification& r : std::as_const(plan.replaces))
        replaces << r.fileName;
    QCOMPARE(downloads, expectedDownloads);
    QCOMPARE(replaces, expectedReplaces);
    QCOMPARE(plan.deletes, expectedDeletes);
    QCOMPARE(progress.count(), 340);
    // The i-th report must be (i + 1) / 340, whatever order the checks end in.
    for (int i = 0; i < progress.count(); ++i)
        QCOMPARE(progress.at(i).first().toDouble(), double(i + 1) / 340.0);
}

void tst_PlanCompiler::recompilesFromScratchAfterReset()
{
    QVERIFY(writeFile(iniPath(), (QStringLiteral("[bin]\na=") + entry(alpha)).toUtf8()));
    FileSpecifications plan;
    MakeDownloadReplaceListTaskSpecification task(&m_configuration, plan, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    // Without the installed file, the first run plans one download.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(plan.downloads.size(), 1);

    // Installed meanwhile: the second run must not keep the first run's entries.
    QVERIFY(writeFile(installPath() + QStringLiteral("/a"), alpha));
    // reset() before the second execute(). That run must rebuild the lists, not add to them.
    task.reset();
    task.execute();
    QTRY_COMPARE(finished.count(), 2);
    QCOMPARE(task.state, StateFinished);
    QVERIFY2(plan.downloads.isEmpty() && plan.replaces.isEmpty(), "entries of the first run survived");
}

void tst_PlanCompiler::specialFilesAreNotRead_data()
{
    QTest::addColumn<QString>("installed"); // what sits at the installed path
    QTest::addColumn<QString>("downloaded"); // what sits at the download's path
    QTest::newRow("FIFO installed") << "fifo"
                                    << "";
    QTest::newRow("link to a FIFO installed") << "link to fifo"
                                              << "";
    QTest::newRow("dangling link installed") << "dangling link"
                                             << "";
    QTest::newRow("FIFO as the downloaded copy") << ""
                                                 << "fifo";
}

void tst_PlanCompiler::specialFilesAreNotRead()
{
    // Reading a FIFO waits for a writer that never comes: only regular files are checked, and
    // anything else is planned like a file that does not match.
    QFETCH(QString, installed);
    QFETCH(QString, downloaded);
    // Returns true and makes nothing when `what` is empty, so each row sets up only one side.
    auto make = [this](const QString& path, const QString& what) {
        const QByteArray name = QFile::encodeName(path);
        const QString fifo = m_install->filePath(QStringLiteral("fifo-elsewhere"));
        if (what == QLatin1String("fifo"))
            return ::mkfifo(name.constData(), 0644) == 0;
        if (what == QLatin1String("link to fifo"))
            return (QFileInfo::exists(fifo) || ::mkfifo(QFile::encodeName(fifo).constData(), 0644) == 0)
                && QFile::link(fifo, path);
        if (what == QLatin1String("dangling link"))
            return QFile::link(m_install->filePath(QStringLiteral("nothing-here")), path);
        return true;
    };
    QVERIFY(make(installPath() + QStringLiteral("/a"), installed));
    QVERIFY(make(m_temp->filePath(QStringLiteral("a")), downloaded));
    QVERIFY(writeFile(iniPath(), (QStringLiteral("[bin]\na=") + entry(alpha)).toUtf8()));

    FileSpecifications plan;
    QStringList messages;
    QVERIFY2(runTask(plan, &messages), qPrintable(messages.join(QLatin1Char('\n'))));
    // The outcome matches a missing file: the whole download and a replacement, with no read left
    // waiting.
    QCOMPARE(describeReplaces(plan), QStringList {"bin|a||0|"});
    QCOMPARE(describeDownloads(plan),
             QStringList {QStringLiteral("bin|a|%1|%2").arg(md5(alpha)).arg(alpha.size())});
}

namespace {
// A patch that turns `base` into the file installed at `installed`, `size` bytes on the mirror.
PatchRecord patchFor(const QString& installed, const QByteArray& base, const QString& path, qint64 size)
{
    PatchRecord r;
    // The patch turns `base` into what the ini says belongs at `installed`, so the base's size and
    // hashes describe the installed file.
    r.installedPath = installed;
    r.baseSize = base.size();
    r.baseMd5 = QCryptographicHash::hash(base, QCryptographicHash::Md5);
    r.baseSha256 = QCryptographicHash::hash(base, QCryptographicHash::Sha256);
    r.patchPath = path;
    r.patchSize = size;
    // The patch hashes are taken over the path text. A file holding that text, as the "patch left
    // by an earlier run" row writes it, therefore matches.
    r.patchMd5 = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5);
    r.patchSha256 = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256);
    return r;
}

// Where the plan puts the patch of an installed file in the temporary directory: a flat name of its
// own per installed file.
QString localPatch(const QString& installed)
{
    // The first 32 hex characters of the installed path's SHA-256, under kv3-patches/, so each
    // installed file gets its own flat name.
    return QStringLiteral("kv3-patches/")
        + QString::fromLatin1(
               QCryptographicHash::hash(installed.toUtf8(), QCryptographicHash::Sha256).toHex().left(32))
        + QStringLiteral(".zst");
}

// One line per planned download: whole, or the patch it comes as.
QStringList describePatchedDownloads(const FileSpecifications& plan)
{
    QStringList lines;
    for (const FileDownloadSpecification& d : plan.downloads) {
        const FilePatchSpecification& p = d.patch;
        // An entry without a patch prints as "whole". A patched one prints remote path, local
        // path, base, result and size, plus ", fetched" if already there.
        lines << (p.isEmpty() ? d.fileName + QStringLiteral(" whole")
                              : QStringLiteral("%1 as %2 -> %3 base %4 (%5 bytes), result %6 %7 %8 bytes%9")
                                    .arg(d.fileName, p.remotePath, p.localPath, p.basePath)
                                    .arg(p.baseSize)
                                    .arg(p.outputPath, p.targetMd5)
                                    .arg(p.targetSize)
                                    .arg(p.fetched ? QStringLiteral(", fetched") : QString()));
    }
    for (const FileReplaceSpecification& r : plan.replaces) {
        // Only replacements that install from a patched result are listed.
        if (!r.patchedFileName.isEmpty())
            lines << r.fileName + QStringLiteral(" installed from ") + r.patchedFileName;
    }
    return lines;
}
} // namespace

void tst_PlanCompiler::patchesArePlanned_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<FileMap>("installed");
    QTest::addColumn<FileMap>("downloaded");
    QTest::addColumn<PatchRecords>("patches");
    QTest::addColumn<QStringList>("expected");

    // bin/app: alpha installed, beta in the release; lib/x.so: packed, alpha unpacked in the release.
    const QString plain = QStringLiteral("[files]\nbin/app=") + entry(beta) + QLatin1Char('\n');
    const QString packed = QStringLiteral("[files]\nlib/x.so.gz=")
        + packedEntry(packedAlpha, alpha, "lib/x.so") + QLatin1Char('\n');
    const PatchRecord appPatch =
        patchFor(QStringLiteral("bin/app"), alpha, QStringLiteral("patches/1.zst"), 9);
    // How bin/app (or another name of the same program) comes as patches/1.zst.
    const auto asPatch = [](const QString& installed) -> QString {
        // %1 is used three times, as download name, base and result, since a plain file is patched
        // in place.
        return QStringLiteral("%1 as patches/1.zst -> %2 base %1 (%3 bytes), result %1 %4 %5 bytes")
            .arg(installed, localPatch(installed))
            .arg(alpha.size())
            .arg(md5(beta))
            .arg(beta.size());
    };
    const QString appAsPatch = asPatch(QStringLiteral("bin/app"));
    const FileMap alphaInstalled {{"bin/app", alpha}};

    QTest::newRow("installed file is the base")
        << plain << alphaInstalled << FileMap() << PatchRecords {appPatch} << QStringList {appAsPatch};
    // The first record's base matches nothing installed. The second one is chosen and the first is
    // ignored.
    QTest::newRow("the second patch's base is installed")
        << plain << alphaInstalled << FileMap()
        << PatchRecords {patchFor(QStringLiteral("bin/app"), "other base!", QStringLiteral("patches/0.zst"),
                                  9),
                         appPatch}
        << QStringList {appAsPatch};
    // "alpha file!" has alpha's 11 bytes but other content, so the MD5 check rejects the base.
    QTest::newRow("installed file differs from the base, same size")
        << plain << FileMap {{"bin/app", "alpha file!"}} << FileMap() << PatchRecords {appPatch}
        << QStringList {"bin/app whole"};
    QTest::newRow("installed file of another size")
        << plain << FileMap {{"bin/app", beta + beta}} << FileMap() << PatchRecords {appPatch}
        << QStringList {"bin/app whole"};
    QTest::newRow("not installed") << plain << FileMap() << FileMap() << PatchRecords {appPatch}
                                   << QStringList {"bin/app whole"};
    // The patch is 27 bytes, as large as beta, so the whole file is fetched.
    QTest::newRow("patch not smaller than the file")
        << plain << alphaInstalled << FileMap()
        << PatchRecords {patchFor(QStringLiteral("bin/app"), alpha, QStringLiteral("patches/1.zst"),
                                  beta.size())}
        << QStringList {"bin/app whole"};
    QTest::newRow("patch of another file")
        << plain << alphaInstalled << FileMap()
        << PatchRecords {patchFor(QStringLiteral("bin/other"), alpha, QStringLiteral("patches/1.zst"), 9)}
        << QStringList {"bin/app whole"};
    // The installed file already holds beta, so neither a patch nor a download is planned.
    QTest::newRow("up to date") << plain << FileMap {{"bin/app", beta}} << FileMap()
                                << PatchRecords {appPatch} << QStringList();
    // A valid whole copy in the temporary directory means nothing is downloaded, and the patch is
    // not used.
    QTest::newRow("whole file already downloaded")
        << plain << alphaInstalled << FileMap {{"bin/app", beta}} << PatchRecords {appPatch} << QStringList();
    // The file holds the 13 bytes of "patches/1.zst", matching the record's size and hashes, so it
    // is reused and marked fetched.
    QTest::newRow("patch left by an earlier run")
        << plain << alphaInstalled << FileMap {{localPatch(QStringLiteral("bin/app")), "patches/1.zst"}}
        << PatchRecords {patchFor(QStringLiteral("bin/app"), alpha, QStringLiteral("patches/1.zst"), 13)}
        << QStringList {appAsPatch + QStringLiteral(", fetched")};
    // An ini key there could be overwritten by a patch, or taken for one.
    QTest::newRow("an ini key in the patches' folder: no patches")
        << plain + QStringLiteral("kv3-patches/patches/1.zst=") + entry(beta) + QLatin1Char('\n')
        << alphaInstalled << FileMap() << PatchRecords {appPatch}
        << QStringList {"bin/app whole", "kv3-patches/patches/1.zst whole"};

    // A program under two names: one patch file on the mirror, fetched for each into a name of its own.
    const QString twoNames = plain + QStringLiteral("bin/app2=") + entry(beta) + QLatin1Char('\n');
    PatchRecord secondName = appPatch;
    secondName.installedPath = QStringLiteral("bin/app2");
    // Both names point at patches/1.zst but get different local paths, so neither fetch overwrites
    // the other.
    QTest::newRow("one patch file for two installed files")
        << twoNames << FileMap {{"bin/app", alpha}, {"bin/app2", alpha}} << FileMap()
        << PatchRecords {appPatch, secondName}
        << QStringList {appAsPatch, asPatch(QStringLiteral("bin/app2"))};

    const PatchRecord libPatch =
        patchFor(QStringLiteral("lib/x.so"), beta, QStringLiteral("patches/2.zst"), 5);
    // The patch's base is the installed lib/x.so (beta, 27 bytes). Its result, alpha with 11
    // bytes, goes to kv3-patched/lib/x.so, and the replacement installs from there.
    QTest::newRow("packed file: the unpacked result goes to a name of its own")
        << packed << FileMap {{"lib/x.so", beta}} << FileMap() << PatchRecords {libPatch}
        << QStringList {QStringLiteral("lib/x.so.gz as patches/2.zst -> %1 base lib/x.so (%2 "
                                       "bytes), result kv3-patched/lib/x.so %3 %4 bytes")
                            .arg(localPatch(QStringLiteral("lib/x.so")))
                            .arg(beta.size())
                            .arg(md5(alpha))
                            .arg(alpha.size()),
                        "lib/x.so.gz installed from kv3-patched/lib/x.so"};
    // A result already at kv3-patched/lib/x.so that matches is installed without fetching the
    // patch.
    QTest::newRow("packed file: a result left by an earlier run is installed, nothing fetched")
        << packed << FileMap {{"lib/x.so", beta}} << FileMap {{"kv3-patched/lib/x.so", alpha}}
        << PatchRecords {libPatch} << QStringList {"lib/x.so.gz installed from kv3-patched/lib/x.so"};
}

void tst_PlanCompiler::patchesArePlanned()
{
    QFETCH(QString, ini);
    QFETCH(FileMap, installed);
    QFETCH(FileMap, downloaded);
    QFETCH(PatchRecords, patches);
    QFETCH(QStringList, expected);

    QVERIFY(writeFile(iniPath(), ini.toUtf8()));
    putFiles(installPath(), installed);
    putFiles(m_temp->path(), downloaded);
    ReleaseIndex index;
    // Each record goes into an index as fields and is read back as a PatchList. A conversion error
    // fails the row with its text.
    for (const PatchRecord& record : std::as_const(patches))
        index.addPatchRecord(record.toFields());
    PatchList list;
    QString error;
    QVERIFY2(PatchList::fromIndex(index, list, &error), qPrintable(error));

    FileSpecifications plan;
    MakeDownloadReplaceListFunc func(&m_configuration, plan, nullptr, &list);
    QVERIFY(func.run());
    QCOMPARE(describePatchedDownloads(plan), expected);
}

void tst_PlanCompiler::installedFilesHashedAhead_data()
{
    QTest::addColumn<bool>("rewrite");
    QTest::addColumn<bool>("oldTimeBack");

    QTest::newRow("unchanged") << false << false;
    QTest::newRow("rewritten with other bytes of its size") << true << false;
    // The rewrite keeps the size, and the original timestamps are then restored.
    QTest::newRow("rewritten, its modification time put back") << true << true;
}

void tst_PlanCompiler::installedFilesHashedAhead()
{
    // The installed file is hashed ahead while it holds the release's bytes; what happens to it
    // after that decides the plan, as if nothing had been taken ahead.
    QFETCH(bool, rewrite);
    QFETCH(bool, oldTimeBack);

    const QString installed = installPath() + QStringLiteral("/lib/a.so");
    QVERIFY(writeFile(iniPath(),
                      (QStringLiteral("[bin]\nlib/a.so=") + entry(alpha) + QLatin1Char('\n')).toUtf8()));
    QVERIFY(writeFile(installed, alpha));
    // Files written just now are left to the plan.
    QTest::qWait(InstalledDigests::kSettledSeconds * 1000 + 200);
    // Shared, because the compiler is handed the same InstalledDigests through
    // setInstalledDigests().
    auto digests = std::make_shared<InstalledDigests>(installPath(), m_temp->path());
    digests->start();
    QTRY_VERIFY_WITH_TIMEOUT(digests->walkDone(), 20000);

    const QByteArray native = QFile::encodeName(installed);
    struct stat before;
    QCOMPARE(::stat(native.constData(), &before), 0);
    if (rewrite)
        QVERIFY(writeFile(installed, QByteArray(alpha.size(), 'x')));
    if (oldTimeBack) {
        // Restores the access and modification times read before the rewrite. A download is still
        // expected, so a matching size and time must not bring back the old digest.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
    }

    FileSpecifications plan;
    MakeDownloadReplaceListFunc func(&m_configuration, plan);
    func.setInstalledDigests(digests);
    QVERIFY(func.run());
    const QStringList download {QStringLiteral("bin|lib/a.so|%1|%2").arg(md5(alpha)).arg(alpha.size())};
    // Unchanged means up to date and nothing planned. Either rewrite plans the download, as if no
    // digest had been taken ahead.
    QCOMPARE(describeDownloads(plan), rewrite ? download : QStringList());
}

QTEST_GUILESS_MAIN(tst_PlanCompiler)
#include "tst_plancompiler.moc"
