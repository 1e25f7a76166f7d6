// The updater's entry function: prepares the process, builds the configuration and the window,
// reads the command line and runs the event loop.
#include "CompiledIndexKeys.h"
#include "Configuration.h"
#include "MainWindow.h"
#include "MemoryArenas.h"
#include "SingleInstanceChecker.h"
#include "Translations.h"
#include "UpdateEngine.h"

#include <QApplication>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <csignal>

int main(int argc, char* argv[])
{
    // A write past a file-size quota (RLIMIT_FSIZE) would end the process with this signal, in the
    // middle of a replacement as easily as of a download. Ignored, the write fails instead, and the
    // run handles it like a full disk: it ends in error and rolls back what it replaced.
    std::signal(SIGXFSZ, SIG_IGN);
    // Before any thread exists, so that every allocation sees it.
    MemoryArenas::limit();

    QApplication application(argc, argv);

    // Asked first: while another instance runs, its set-aside copies are its rollback and must
    // stay.
    if (SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")))
        return 0;

    // Set-aside copies of the updater and its libraries from an earlier self-update can only go
    // now that nothing runs from them any more.
    const QString root = Configuration::getAppRootPath();
    UpdateEngine::removeOldFiles(root);
    UpdateEngine::removeOldFiles(root + QStringLiteral("/imageformats"));
    UpdateEngine::removeOldFiles(root + QStringLiteral("/accessible"));

    const QString localeName = QLocale::system().name();
    QTranslator ownTexts;
    QTranslator toolkitTexts;
    Translations::install(application, ownTexts, toolkitTexts, localeName);

    // The window exists before the command line is read, so that it shows every fatal error of
    // the configuration.
    Configuration configuration;
    configuration.indexPublicKeys = CompiledIndexKeys::keys();
    MainWindow window(configuration);
    const bool parsed = configuration.parseCommandLineOptions();
    // A fatal error may have come while the command line was read (the engine's, delivered while
    // the version query's box waited): its exit code wins, once its box has been answered.
    if (window.fatalExitCode() != 0)
        return window.fatalErrorAcknowledged() ? window.fatalExitCode() : application.exec();
    if (!parsed)
        return 1;

    if (configuration.noUser == 1)
        QTimer::singleShot(MainWindow::AutoStartDelayMs, Qt::PreciseTimer, &window,
                           &MainWindow::onAutoStartUpdate);
    window.setUIToConfigSpecs();
    window.show();
    window.setNews();
    return application.exec();
}
