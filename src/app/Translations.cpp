#include "Translations.h"

#include "Configuration.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

void Translations::install(QCoreApplication& application, QTranslator& ownTexts, QTranslator& toolkitTexts,
                           const QString& localeName)
{
    // A failed load is not worth a word: the texts stay English.
    (void)ownTexts.load(QStringLiteral(":/i18n/update_") + localeName);
    application.installTranslator(&ownTexts);
    // An installation that ships its own toolkit ships its catalogues beside it, and the system's
    // may be missing or belong to another toolkit version. Both folders are absolute: a relative
    // one would be looked up in the working directory.
    const QStringList folders {Configuration::getAppRootPath() + QStringLiteral("/translations"),
                               QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString& folder : folders) {
        if (toolkitTexts.load(QStringLiteral("qt_") + localeName, folder))
            break;
    }
    application.installTranslator(&toolkitTexts);
}
