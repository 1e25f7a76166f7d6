// The catalogues: the program's German texts are compiled in, and the toolkit's catalogue comes
// from the installation's translations folder or Qt's own, never from the working directory.
#include "Configuration.h"
#include "Translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

// QTEST_MAIN runs each private slot as a test, once per row of its _data slot, and calls cleanup()
// after each one.
class tst_Translations : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void germanTexts_data();
    void germanTexts();
    void englishWithoutCatalogue();
    void toolkitCatalogue_data();
    void toolkitCatalogue();

private:
    void install(const QString& locale);
    // Installed into the application by install(); they must stay alive while installed and are
    // removed before being deleted.
    QScopedPointer<QTranslator> m_own;
    QScopedPointer<QTranslator> m_toolkit;
};

// Clears the previous pair, then hands two fresh translators and the locale to
// Translations::install, so the checks can go through QCoreApplication::translate.
void tst_Translations::install(const QString& locale)
{
    // Otherwise a German pair from an earlier row could still answer lookups meant for the new
    // locale.
    cleanup();
    m_own.reset(new QTranslator);
    m_toolkit.reset(new QTranslator);
    Translations::install(*QCoreApplication::instance(), *m_own, *m_toolkit, locale);
}

void tst_Translations::cleanup()
{
    // The null checks make a call harmless when nothing is installed, as on the first install();
    // each translator leaves the application before its pointer is reset.
    if (m_own)
        QCoreApplication::removeTranslator(m_own.get());
    if (m_toolkit)
        QCoreApplication::removeTranslator(m_toolkit.get());
    m_own.reset();
    m_toolkit.reset();
}

// Each row is a context, an English source and the German expected for it, named context/source so
// that a failure names the message.
void tst_Translations::germanTexts_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("german");

    const QList<QStringList> rows {
        {"ChangeLogViewer", "Failed to load changelog.", "Konnte Changelog nicht laden."},
        {"ChangeLogViewer", "Loading...", "Lade..."},
        {"MainWindow", "<p>Update in progress.</p><p>Are you sure you want to abort?</p>",
         "<p>Aktualisierung läuft momentan.</p><p>Wirklich abbrechen?</p>"},
        {"MainWindow", "Click to open \"%1://%2\"", "Klick zum Öffnen von \"%1://%2\""},
        {"MainWindow", "Question", "Frage"},
        {"MainWindow", "Restart", "Neu starten"},
        {"MainWindow", "Start Kelvaro", "Kelvaro starten"},
        {"MainWindow", "Start Update", "Update starten"},
        {"MainWindow", "Update", "Aktualisierung"},
        {"MainWindow", "Update cancelled", "Aktualisierung abgebrochen"},
        {"MainWindow", "Update cancelled. Push \"Details\" to check reasons.",
         "Aktualisierung abgebrochen. Drücken Sie \"Details\" für weitere Informationen."},
        {"MainWindow", "Update to Kelvaro %1.", "Update auf Kelvaro %1."},
        {"MainWindow", "View Changes", "Änderungen"},
        {"MainWindow", "You are currently on <strong>%1 channel</strong>.",
         "Sie benutzen den <strong>%1 Channel</strong>."},
        {"Mirrors", "Mirror %1 failed too many times, removing", "Mirror %1 zu oft fehlgeschlagen, entferne"},
        {"Mirrors", "There are no (more) known working mirrors available",
         "Es gibt keine weiteren bekannten Mirrors"},
        {"Mirrors", "Mirror %1 does not answer requests sent in a row; asking it one at a time",
         "Mirror %1 beantwortet keine hintereinander gesendeten Anfragen; frage ihn einzeln"},
        {"Mirrors", "Mirror %1 is too slow; asking it for nothing more in this run",
         "Mirror %1 ist zu langsam; in diesem Durchlauf wird er nicht mehr gefragt"},
        {"Mirrors", "mirrors.ini lists %1 mirrors; only the first %2 are used",
         "mirrors.ini nennt %1 Mirrors; nur die ersten %2 werden benutzt"},
        {"QObject", "Error", "Fehler"},
        {"QObject", "Failed to query latest client\nversion from update server.",
         "Konnte aktuelle Client Version nicht\nvom Aktualisierungsserver abfragen."},
        {"QObject", "Invalid version nr (%1)", "Ungültige Versionsnummer (%1)"},
        {"QObject", "Update server returned invalid version nr (%1)",
         "Update Server meldete ungültige Versionsnummer (%1)"},
        // Not in the catalogue: stays English.
        {"MainWindow", "Details", "Details"},
        {"MainWindow", "Stable", "Stable"},
    };
    for (const QStringList& row : rows)
        QTest::newRow(qPrintable(row.at(0) + QLatin1Char('/') + row.at(1)))
            << row.at(0) << row.at(1) << row.at(2);
}

// The last two rows expect their English back: translate returns the source text when no installed
// translator knows it.
void tst_Translations::germanTexts()
{
    QFETCH(QString, context);
    QFETCH(QString, english);
    QFETCH(QString, german);
    // The :/ prefix reads the resources compiled into the binary; checking first gives one clear
    // message instead of a mismatch in every row.
    QVERIFY2(QFile::exists(QStringLiteral(":/i18n/update_de.qm")), "the catalogue is not compiled in");
    // de_DE falls back to the de catalogue.
    install(QStringLiteral("de_DE"));
    // translate takes char pointers; the temporary arrays live until the end of this full
    // expression.
    QCOMPARE(QCoreApplication::translate(context.toLatin1().constData(), english.toUtf8().constData()),
             german);
}

// With fr_FR the test expects no translator to know the text, so the English source comes back
// unchanged.
void tst_Translations::englishWithoutCatalogue()
{
    install(QStringLiteral("fr_FR"));
    QCOMPARE(QCoreApplication::translate("MainWindow", "Start Update"), QStringLiteral("Start Update"));
}

namespace {

// Compiles a toolkit catalogue that relabels the "&Yes" button into folder/qt_de.qm.
QString plantCatalogue(const QString& folder, const QString& yesLabel)
{
    // Returns an empty string on success, or else an error text that the caller prints.
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot make ") + folder;
    const QString ts = folder + QStringLiteral("/planted.ts");
    QFile source(ts);
    if (!source.open(QIODevice::WriteOnly))
        return source.errorString();
    // The label is escaped because the .ts file is XML: the & of &Jawohl becomes &amp;, as in the
    // source text beside it.
    source.write("<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE TS><TS version=\"2.1\" language=\"de\">"
                 "<context><name>QPlatformTheme</name><message><source>&amp;Yes</source><translation>"
                 + yesLabel.toHtmlEscaped().toUtf8() + "</translation></message></context></TS>\n");
    source.close();
    const QString qm = folder + QStringLiteral("/qt_de.qm");
    QProcess lrelease;
    // lrelease compiles the written source into qm; waitForFinished gives up after 30 seconds.
    lrelease.start(QStringLiteral(KV3_LRELEASE), {ts, QStringLiteral("-qm"), qm});
    if (!lrelease.waitForFinished(30000) || lrelease.exitCode() != 0)
        return QString::fromLocal8Bit(lrelease.readAllStandardError());
    // Loading it once proves that QTranslator accepts the compiled file before the test relies on
    // it.
    QTranslator planted;
    return planted.load(qm) ? QString() : QStringLiteral("the planted catalogue does not load");
}

} // namespace

void tst_Translations::toolkitCatalogue_data()
{
    QTest::addColumn<QString>("plantedIn"); // below the scratch folder
    QTest::addColumn<bool>("planted"); // the planted label wins

    // In translations/ below the working directory: anyone could relabel the close question.
    QTest::newRow("working directory: never") << "work/translations" << false;
    // Beside the program, as an installation that ships its own toolkit has it.
    QTest::newRow("installation's translations folder: first") << "installation/translations" << true;
}

// Plants the catalogue where the row says, then installs de_DE with work/ as the current directory
// and installation/ as the application root.
void tst_Translations::toolkitCatalogue()
{
    QFETCH(QString, plantedIn);
    QFETCH(bool, planted);
    QTemporaryDir scratch;
    QVERIFY2(scratch.isValid(), qPrintable(scratch.errorString()));
    // &Jawohl differs from Qt's own German &Ja, which is checked at the end, so the label shows
    // which catalogue answered.
    const QString error = plantCatalogue(scratch.filePath(plantedIn), QStringLiteral("&Jawohl"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(QDir().mkpath(scratch.filePath(QStringLiteral("work"))));
    QVERIFY(QDir().mkpath(scratch.filePath(QStringLiteral("installation"))));

    // Both settings are restored before any check, since a failing check returns at once and the
    // scratch folder is deleted when the test ends.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(scratch.filePath(QStringLiteral("work"))));
    Configuration::setAppRootPathOverride(scratch.filePath(QStringLiteral("installation")));
    install(QStringLiteral("de_DE"));
    Configuration::setAppRootPathOverride(QString());
    QVERIFY(QDir::setCurrent(previous));

    const QString yes = QCoreApplication::translate("QPlatformTheme", "&Yes");
    if (planted) {
        QCOMPARE(yes, QStringLiteral("&Jawohl"));
        return;
    }
    // Here the planted label must lose; where Qt's German base catalogue is installed, its &Ja
    // must come through, showing that the fallback is Qt's translations folder.
    QVERIFY2(yes != QLatin1String("&Jawohl"), "the planted catalogue was loaded");
    const QString installed = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!QFile::exists(installed + QStringLiteral("/qtbase_de.qm")))
        QSKIP("Qt's German catalogue is not installed (Debian package qt6-translations-l10n)");
    QCOMPARE(yes, QStringLiteral("&Ja"));
}

QTEST_MAIN(tst_Translations)
#include "tst_translations.moc"
