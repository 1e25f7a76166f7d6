// The record of an unfinished update session in update.ini: round trip, validity, removal.
#include "Configuration.h"
#include "ScratchInstallation.h"
#include "UpdateIniData.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <QMap>
#include <QScopeGuard>

#include <sys/stat.h>
#include <unistd.h>

// init() gives every case a fresh scratch installation and a fresh folder set as TMPDIR; cleanup()
// puts TMPDIR back as it was.
class tst_UpdateIniData : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void roundTripKeepsOtherGroups();
    void roundTripAwkwardPaths_data();
    void roundTripAwkwardPaths();
    void modifyReplacesRecord();
    void invalidRecords_data();
    void invalidRecords();
    void unmarkedSessionIsAdopted_data();
    void unmarkedSessionIsAdopted();
    void defaultTempFolder();
    void nullPointers();
    void cleanupRemovesOnlyTheRecord();
    void filename();
    void markSessionDirectory();
    void markSessionDirectoryFails_data();
    void markSessionDirectoryFails();

private:
    // update.ini at the scratch installation's root; filename() checks that UpdateIniData names
    // the same file.
    QString iniPath() const { return m_root->filePath(QStringLiteral("update.ini")); }
    void writeUpdateIni(const QByteArray& contents);
    // A session directory as a run makes it: created in the temp folder and marked. Empty when
    // that failed.
    QString newSessionDirectory();
    // get() must find exactly this record.
    void expectRecord(int version, const QString& type, const QString& dir);
    QScopedPointer<ScratchInstallation> m_root;
    // Taken as the system's temporary folder (TMPDIR) by every case.
    QScopedPointer<QTemporaryDir> m_temp;
    // Null when TMPDIR was unset: qgetenv tells unset apart from set but empty, so cleanup() can
    // restore either state.
    QByteArray m_oldTmpDir;
};

// Groups unrelated to the session record; the tests check that modify() and cleanup() leave them
// as written.
const QByteArray otherGroups("[Channel]\nbeta=true\n\n[update]\nproxy=http://p.example:8080\n"
                             "streams=3\n");

void tst_UpdateIniData::init()
{
    // Saved before this case changes TMPDIR, so cleanup() restores the earlier value even when a
    // case sets it again.
    m_oldTmpDir = qgetenv("TMPDIR");
    m_root.reset(); // one application root at a time
    m_root.reset(new ScratchInstallation);
    QVERIFY2(m_root->isValid(), qPrintable(m_root->errorString()));
    m_temp.reset(new QTemporaryDir);
    QVERIFY2(m_temp->isValid(), qPrintable(m_temp->errorString()));
    qputenv("TMPDIR", QFile::encodeName(m_temp->path()));
}

void tst_UpdateIniData::cleanup()
{
    if (m_oldTmpDir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", m_oldTmpDir);
}

// Creates and marks the directory the way a run does; the || stops at the first failure, so a
// directory that was never made is never marked.
QString tst_UpdateIniData::newSessionDirectory()
{
    Configuration configuration;
    if (!configuration.createTempDir() || !UpdateIniData::markSessionDirectory(configuration.tempDir))
        return QString();
    return configuration.tempDir;
}

// A failed QVERIFY2 here returns only from this helper and the calling case goes on, which is why
// callers check currentTestFailed() where it matters.
void tst_UpdateIniData::writeUpdateIni(const QByteArray& contents)
{
    const QString error = m_root->writeFile(QStringLiteral("update.ini"), contents);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_UpdateIniData::expectRecord(int version, const QString& type, const QString& dir)
{
    int storedVersion = 0;
    QString storedType, storedDir;
    // The directory is the failure message, so a refused record names the path get() turned down.
    QVERIFY2(UpdateIniData::get(&storedVersion, &storedType, &storedDir), qPrintable(dir));
    QCOMPARE(storedVersion, version);
    QCOMPARE(storedType, type);
    QCOMPARE(storedDir, dir);
}

void tst_UpdateIniData::roundTripKeepsOtherGroups()
{
    writeUpdateIni(otherGroups);
    const QString dir = newSessionDirectory();
    QVERIFY(!dir.isEmpty());

    UpdateIniData::modify(12, dir, QStringLiteral("client_linux_x86"));
    expectRecord(12, QStringLiteral("client_linux_x86"), dir);
    // Failed checks in expectRecord return only from expectRecord; stopping here keeps the file
    // checks below from piling on further failures.
    if (QTest::currentTestFailed())
        return;

    QSettings file(iniPath(), QSettings::IniFormat);
    // The record lives in the group current with exactly the keys dir, type and version; the other
    // groups must read back unchanged.
    QCOMPARE(file.childGroups(), (QStringList {"Channel", "current", "update"}));
    file.beginGroup(QStringLiteral("current"));
    QCOMPARE(file.childKeys(), (QStringList {"dir", "type", "version"}));
    file.endGroup();
    QCOMPARE(file.value(QStringLiteral("Channel/beta")).toString(), QStringLiteral("true"));
    QCOMPARE(file.value(QStringLiteral("update/proxy")).toString(), QStringLiteral("http://p.example:8080"));
    QCOMPARE(file.value(QStringLiteral("update/streams")).toInt(), 3);
}

void tst_UpdateIniData::roundTripAwkwardPaths_data()
{
    QTest::addColumn<QByteArray>("handWritten"); // null: written by modify(12, dir, type)
    // The temporary folder below the scratch one: the session directory's name is fixed, so the
    // awkward characters of a path come from there.
    QTest::addColumn<QString>("tempFolder");
    QTest::addColumn<QString>("type");

    // A default-constructed QByteArray is null, which roundTripAwkwardPaths() tests with isNull();
    // an empty but non-null array would count as hand-written.
    const QByteArray byModify;
    QTest::newRow("comma in the directory") << byModify << "temp,1"
                                            << "client,x";
    QTest::newRow("non-ASCII directory") << byModify << QString::fromUtf8("tmp ü ß 日本") << "client";
    QTest::newRow("blanks, quotes, semicolon, hash, equals") << byModify << "a \"b\" ;c #d =e"
                                                             << "t=;#";
    QTest::newRow("leading and trailing blanks") << byModify << " spaced "
                                                 << " t ";
    // With folder .../slash/, cleanPath drops the trailing slash, so the expected session is
    // .../slash/ plus the name ending in _0, with a single slash between them.
    QTest::newRow("TMPDIR with a trailing slash") << byModify << "slash/"
                                                  << "t";
    // DIR stands for the directory's absolute path.
    QTest::newRow("hand-written, unquoted commas")
        << QByteArray("[current]\nversion=12\ndir=DIR\ntype=client,x\n") << "temp,1"
        << "client,x";
    // Quoted values must be read without their quotes: version "12" still yields 12.
    QTest::newRow("hand-written, quoted values")
        << QByteArray("[current]\nversion=\"12\"\ndir=\"DIR\"\ntype=\"t\"\n") << "temp"
        << "t";
}

// Points TMPDIR at a subfolder with awkward characters, checks that the first session there is the
// one numbered 0, writes the record by modify() or by hand and reads it back unchanged.
void tst_UpdateIniData::roundTripAwkwardPaths()
{
    QFETCH(QByteArray, handWritten);
    QFETCH(QString, tempFolder);
    QFETCH(QString, type);
    const QString folder = m_temp->filePath(tempFolder);
    QVERIFY(QDir().mkpath(folder));
    qputenv("TMPDIR", QFile::encodeName(folder));
    const QString dir = newSessionDirectory();
    QVERIFY(!dir.isEmpty());
    QCOMPARE(dir, QDir::cleanPath(folder) + QStringLiteral("/kelvaro_temp_0"));
    if (handWritten.isNull())
        UpdateIniData::modify(12, dir, type);
    else
        writeUpdateIni(handWritten.replace("DIR", QFile::encodeName(dir)));
    expectRecord(12, type, dir);
}

// Two sessions in one temp folder get different names; the second modify() must replace all three
// values rather than add a second record.
void tst_UpdateIniData::modifyReplacesRecord()
{
    const QString first = newSessionDirectory();
    const QString second = newSessionDirectory();
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    UpdateIniData::modify(12, first, QStringLiteral("a"));
    UpdateIniData::modify(13, second, QStringLiteral("b"));
    expectRecord(13, QStringLiteral("b"), second);
}

void tst_UpdateIniData::invalidRecords_data()
{
    // Every row is a record get() must refuse; invalidRecords() builds all the paths for each row
    // and fills in the placeholders.
    QTest::addColumn<QByteArray>("record");
    // Names in braces stand for the paths that invalidRecords() sets up; {DIR} is a session
    // directory as a run leaves it, accepted on its own.
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("no group") << QByteArray("[Channel]\nbeta=true\n");
    QTest::newRow("version a word") << QByteArray("[current]\nversion=abc\ndir={DIR}\ntype=t\n");
    QTest::newRow("version missing") << QByteArray("[current]\ndir={DIR}\ntype=t\n");
    QTest::newRow("version empty") << QByteArray("[current]\nversion=\ndir={DIR}\ntype=t\n");
    QTest::newRow("type empty") << QByteArray("[current]\nversion=12\ndir={DIR}\ntype=\n");
    QTest::newRow("type missing") << QByteArray("[current]\nversion=12\ndir={DIR}\n");
    QTest::newRow("dir empty") << QByteArray("[current]\nversion=12\ndir=\ntype=t\n");
    QTest::newRow("dir deleted") << QByteArray("[current]\nversion=12\ndir={GONE}\ntype=t\n");
    QTest::newRow("dir relative, not there")
        << QByteArray("[current]\nversion=12\ndir=no-such-dir\ntype=t\n");
    // FOLDER is not written: invalidRecords() makes a directory at update.ini's path instead.
    QTest::newRow("update.ini is a folder") << QByteArray("FOLDER");

    // The engine empties the recorded directory, or downloads into it and installs from it: only a
    // directory that a run of this installation made may be taken. Any other folder of the user
    // (their home, an earlier TMPDIR's session) is refused, however it looks.
    const auto row = [](const char* name, const char* dir) {
        // Each row from here is a full record whose dir value is the only thing that differs from
        // an accepted one.
        QTest::newRow(name) << (QByteArray("[current]\nversion=12\ndir=") + dir + "\ntype=t\n");
    };
    row("dir relative, there", ".");
    row("the home directory", "{HOME}");
    row("marked, but outside the temp folder", "{OUTSIDE}");
    row("marked, nested below the temp folder", "{NESTED}");
    row("marked, other name", "{OTHERNAME}");
    row("marked, name without number", "{NONUMBER}");
    row("marked, number with leading zero", "{LEADINGZERO}");
    row("marked, number 1000", "{THOUSAND}");
    row("dot-dot through a link", "{DOTDOT}");
    row("dir a link to a session", "{LINK}");
    row("dir a link, trailing slash", "{LINK}/");
    row("dir a plain file", "{PLAIN}");
    row("dir of another user", "{OTHERS}"); // needs root
    row("dir writable by others", "{SHARED}");
    // A folder of an updater that wrote no marker is adopted only when nobody else could write to it.
    row("no marker, writable by its group", "{UNMARKED}");
    row("marker names another installation", "{FOREIGN}");
    row("marker names a folder below the root", "{LONGER}");
    row("marker names a prefix of the root", "{SHORTER}");
    row("marker with a second line", "{SECONDLINE}");
    row("marker a link to a good marker", "{MARKERLINK}");
    row("marker a FIFO", "{MARKERFIFO}");
    row("marker a folder", "{MARKERDIR}");
}

// Builds every path on every row, fills in the placeholders of this row's record and expects get()
// to refuse it and leave all three outputs untouched.
void tst_UpdateIniData::invalidRecords()
{
    QFETCH(QByteArray, record);
    // A real marked session, so the {DIR} rows are refused only for the value the row changes.
    const QString session = newSessionDirectory();
    QVERIFY2(!session.isEmpty(), "cannot make a session directory");
    const QString root = Configuration::getAppRootPath();
    // The marker a good session holds: the application root and a newline, as
    // markSessionDirectory() checks.
    const QByteArray rootLine = root.toUtf8() + '\n';
    const auto temp = [this](const char* name) {
        return m_temp->filePath(QLatin1String(name));
    };
    // A folder (made with mode 0700) holding a marker with these bytes.
    const auto marked = [](const QString& dir, const QByteArray& marker) {
        QFile file(dir + QStringLiteral("/.kelvaro_session"));
        return QDir().mkpath(dir) && ::chmod(QFile::encodeName(dir).constData(), 0700) == 0
            && file.open(QIODevice::WriteOnly) && file.write(marker) == marker.size();
    };

    QMap<QByteArray, QString> paths;
    paths["DIR"] = session;
    paths["GONE"] = temp("kelvaro_temp_900");
    paths["HOME"] = QDir::homePath();
    paths["OUTSIDE"] = m_root->filePath(QStringLiteral("kelvaro_temp_0"));
    paths["NESTED"] = temp("sub/kelvaro_temp_0");
    paths["OTHERNAME"] = temp("session");
    paths["NONUMBER"] = temp("kelvaro_temp_");
    paths["LEADINGZERO"] = temp("kelvaro_temp_07");
    paths["THOUSAND"] = temp("kelvaro_temp_1000");
    // These six hold a correct marker and are refused only for where they are or what they are
    // called.
    for (const char* name : {"OUTSIDE", "NESTED", "OTHERNAME", "NONUMBER", "LEADINGZERO", "THOUSAND"})
        QVERIFY2(marked(paths[name], rootLine), name);
    // Read through the link, the path leaves the temp folder for the marked folder OUTSIDE; read
    // as text, it names the good session directory.
    QVERIFY(QDir().mkdir(m_root->filePath(QStringLiteral("inner"))));
    QVERIFY(QFile::link(m_root->filePath(QStringLiteral("inner")), temp("hop")));
    // The session is the first one in a fresh temp folder, so its name ends in _0, the same name
    // OUTSIDE has below the root; the hop therefore lands on that marked folder.
    paths["DOTDOT"] = temp("hop/../") + QFileInfo(session).fileName();
    paths["LINK"] = temp("kelvaro_temp_901");
    // A symbolic link to the good session; one row also writes it with a trailing slash.
    QVERIFY(QFile::link(session, paths["LINK"]));
    paths["PLAIN"] = temp("kelvaro_temp_902");
    QVERIFY(QFile(paths["PLAIN"]).open(QIODevice::WriteOnly));
    paths["OTHERS"] = temp("kelvaro_temp_903");
    QVERIFY(marked(paths["OTHERS"], rootLine));
    // Changing a folder's owner needs root; without it only the row that uses OTHERS is skipped,
    // and the other rows run with that folder still owned by the test user.
    if (::geteuid() == 0)
        QCOMPARE(::chown(QFile::encodeName(paths["OTHERS"]).constData(), 65534, 65534), 0);
    else if (record.contains("{OTHERS}"))
        QSKIP("needs root: giving a folder to another user");
    paths["SHARED"] = temp("kelvaro_temp_904");
    QVERIFY(marked(paths["SHARED"], rootLine));
    // Set after marking, since marked() left it at 0700.
    QCOMPARE(::chmod(QFile::encodeName(paths["SHARED"]).constData(), 0777), 0);
    paths["UNMARKED"] = temp("kelvaro_temp_905");
    QVERIFY(QDir().mkdir(paths["UNMARKED"]));
    // Group-writable and without a marker; unmarkedSessionIsAdopted() shows that 0700 and 0755 are
    // adopted.
    QCOMPARE(::chmod(QFile::encodeName(paths["UNMARKED"]).constData(), 0770), 0);
    paths["FOREIGN"] = temp("kelvaro_temp_906");
    QVERIFY(marked(paths["FOREIGN"], "/opt/another/installation\n"));
    paths["LONGER"] = temp("kelvaro_temp_907");
    // The marker must name the root exactly: root/sub is longer, and for a root ending in abc,
    // SHORTER's marker ends in ab.
    QVERIFY(marked(paths["LONGER"], root.toUtf8() + "/sub\n"));
    paths["SHORTER"] = temp("kelvaro_temp_908");
    QVERIFY(marked(paths["SHORTER"], root.toUtf8().chopped(1) + '\n'));
    paths["SECONDLINE"] = temp("kelvaro_temp_909");
    QVERIFY(marked(paths["SECONDLINE"], rootLine + "more\n"));
    paths["MARKERLINK"] = temp("kelvaro_temp_910");
    QVERIFY(QDir().mkdir(paths["MARKERLINK"]));
    // A link to the good session's marker: its content is right, but the marker itself is a link.
    QVERIFY(QFile::link(session + QStringLiteral("/.kelvaro_session"),
                        paths["MARKERLINK"] + QStringLiteral("/.kelvaro_session")));
    paths["MARKERFIFO"] = temp("kelvaro_temp_911");
    QVERIFY(QDir().mkdir(paths["MARKERFIFO"]));
    // A named pipe, mode 0600, in place of the marker file.
    QCOMPARE(::mkfifo(QFile::encodeName(paths["MARKERFIFO"] + "/.kelvaro_session").constData(), 0600), 0);
    paths["MARKERDIR"] = temp("kelvaro_temp_912");
    // mkpath makes both the session folder and a folder at the marker's name.
    QVERIFY(QDir().mkpath(paths["MARKERDIR"] + QStringLiteral("/.kelvaro_session")));

    // FOLDER and the null record have their own setups; any other record is written with its
    // placeholders filled in.
    if (record == "FOLDER") {
        QVERIFY(QDir().mkdir(iniPath()));
    } else if (!record.isNull()) {
        // Every placeholder is replaced whether or not the row uses it; the braces keep one key
        // from matching inside another.
        for (auto it = paths.cbegin(); it != paths.cend(); ++it)
            record.replace(QByteArray('{' + it.key() + '}'), QFile::encodeName(it.value()));
        writeUpdateIni(record);
    }

    // Sentinel values that a refusing get() must not overwrite.
    int version = -1;
    QString type = QStringLiteral("unchanged"), dir = QStringLiteral("unchanged");
    QVERIFY2(!UpdateIniData::get(&version, &type, &dir), record.constData());
    QCOMPARE(version, -1);
    QCOMPARE(type, QStringLiteral("unchanged"));
    QCOMPARE(dir, QStringLiteral("unchanged"));
}

void tst_UpdateIniData::unmarkedSessionIsAdopted_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("0700, as runs make them") << 0700;
    QTest::newRow("0755") << 0755;
}

void tst_UpdateIniData::unmarkedSessionIsAdopted()
{
    // An updater of the stored format left its session folder without a marker: it passes every
    // other check, so the record leads the next run to it instead of leaving it behind for good.
    QFETCH(int, mode);
    // A folder with a valid session name in the temp folder, but no marker inside.
    const QString dir = m_temp->filePath(QStringLiteral("kelvaro_temp_42"));
    QVERIFY(QDir().mkdir(dir));
    QCOMPARE(::chmod(QFile::encodeName(dir).constData(), mode_t(mode)), 0);
    writeUpdateIni("[current]\nversion=12\ndir=" + QFile::encodeName(dir) + "\ntype=t\n");
    expectRecord(12, QStringLiteral("t"), dir);
}

void tst_UpdateIniData::defaultTempFolder()
{
    // Without TMPDIR the session lives in the system's temporary folder, and the same rule holds.
    qunsetenv("TMPDIR");
    const QString dir = newSessionDirectory();
    QVERIFY(!dir.isEmpty());
    // The session lies outside m_temp, so no later init() removes it; the guard removes it when
    // the function returns, even after a failed check.
    const auto removeDir = qScopeGuard([dir] { QDir(dir).removeRecursively(); });
    // Its parent is QDir::tempPath(), the system folder used when TMPDIR is unset.
    QCOMPARE(QFileInfo(dir).path(), QDir::tempPath());
    UpdateIniData::modify(12, dir, QStringLiteral("t"));
    expectRecord(12, QStringLiteral("t"), dir);

    // Another temp folder now: that session is not one this run would make.
    qputenv("TMPDIR", QFile::encodeName(m_temp->path()));
    // TMPDIR changes only after the record was written, so the same record is now refused because
    // its folder is not below the new temp folder.
    QVERIFY2(!UpdateIniData::get(nullptr, nullptr, nullptr), "a session outside TMPDIR was taken");
}

// get() accepts a null for each output it should not fill, and still reports whether the record is
// valid.
void tst_UpdateIniData::nullPointers()
{
    const QString dir = newSessionDirectory();
    QVERIFY(!dir.isEmpty());
    UpdateIniData::modify(12, dir, QStringLiteral("t"));
    int version = 0;
    QVERIFY(UpdateIniData::get(&version, nullptr, nullptr));
    QCOMPARE(version, 12);
    QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr));
}

void tst_UpdateIniData::cleanupRemovesOnlyTheRecord()
{
    writeUpdateIni(otherGroups);
    const QString dir = newSessionDirectory();
    QVERIFY(!dir.isEmpty());
    UpdateIniData::modify(12, dir, QStringLiteral("t"));

    // Only the current group may go; the groups from otherGroups must keep their values.
    UpdateIniData::cleanup();

    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
    QSettings file(iniPath(), QSettings::IniFormat);
    QCOMPARE(file.childGroups(), (QStringList {"Channel", "update"}));
    QCOMPARE(file.value(QStringLiteral("Channel/beta")).toString(), QStringLiteral("true"));
    QCOMPARE(file.value(QStringLiteral("update/streams")).toInt(), 3);
    QVERIFY2(QFileInfo(dir).isDir(), "removing the record must not touch its directory");
}

void tst_UpdateIniData::filename()
{
    // filename() names update.ini in the scratch root as an absolute path.
    QCOMPARE(UpdateIniData::filename(), QDir(m_root->path()).absoluteFilePath("update.ini"));
}

void tst_UpdateIniData::markSessionDirectory()
{
    // Marking succeeds outside the temp folder; location is checked only where records are read,
    // as invalidRecords() shows.
    const QString dir = m_root->filePath(QStringLiteral("session"));
    QVERIFY(QDir().mkdir(dir));
    QVERIFY(UpdateIniData::markSessionDirectory(dir));
    QFile marker(dir + QStringLiteral("/.kelvaro_session"));
    QVERIFY2(marker.open(QIODevice::ReadOnly), qPrintable(marker.errorString()));
    // The marker holds the application root followed by one newline.
    QCOMPARE(marker.readAll(), Configuration::getAppRootPath().toUtf8() + '\n');
    marker.close();

    // A resumed session is marked again: the marker is replaced, not appended to.
    QVERIFY(UpdateIniData::markSessionDirectory(dir));
    QVERIFY(marker.open(QIODevice::ReadOnly));
    QCOMPARE(marker.readAll(), Configuration::getAppRootPath().toUtf8() + '\n');
}

void tst_UpdateIniData::markSessionDirectoryFails_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::newRow("no such directory") << "missing";
    QTest::newRow("a folder at the marker's name") << "folder";
    QTest::newRow("a plain file instead of the directory") << "plain";
}

// missing leaves session uncreated; folder puts a directory where the marker file goes; plain
// makes session itself a plain file through writeFile with no contents given.
void tst_UpdateIniData::markSessionDirectoryFails()
{
    QFETCH(QString, obstacle);
    const QString dir = m_root->filePath(QStringLiteral("session"));
    if (obstacle == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/.kelvaro_session")));
    else if (obstacle == QLatin1String("plain"))
        QVERIFY(m_root->writeFile(QStringLiteral("session")).isEmpty());
    QVERIFY2(!UpdateIniData::markSessionDirectory(dir), "a marker that cannot be written is a failure");
}

QTEST_MAIN(tst_UpdateIniData)
#include "tst_updateinidata.moc"
