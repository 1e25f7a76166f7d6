#include "LogCategory.h"

#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcKelvaroUpdate, "kelvaro.update", QtInfoMsg)

void logUpdateLine(const QString& text)
{
    const QLoggingCategory& category = lcKelvaroUpdate();
    if (!category.isInfoEnabled())
        return;
    // Box texts carry deliberate line breaks; a service log wants one record per event.
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    QString line = text;
    if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')))
        line.replace(lineBreaks, QStringLiteral(" "));
    // What qCInfo() does, without its stream: a run writes a line for every file it fetches and
    // installs.
    const QMessageLogContext context(nullptr, 0, nullptr, category.categoryName());
    qt_message_output(QtInfoMsg, context, line);
}
