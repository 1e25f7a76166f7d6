#include "CheckSignatureTaskSpecification.h"

#include "CheckSigFunc.h"

#include <utility>

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(QString fileName, QString md5,
                                                                 bool cancelOnFailure, QObject* parent,
                                                                 double weight)
    : ASyncTaskSpecification(parent, weight)
    , fileName(std::move(fileName))
    , md5(std::move(md5))
    , cancelOnFailure(cancelOnFailure)
{
}

void CheckSignatureTaskSpecification::setKnownMd5(const QByteArray& hex, const FileStamp& written)
{
    m_knownMd5 = hex;
    m_knownFile = written;
}

void CheckSignatureTaskSpecification::execute()
{
    // A file that is gone or was replaced since it was written is read as it is now.
    if (m_knownMd5.isEmpty() || md5.isEmpty() || !m_knownFile.isValid()
        || !(FileStamp::ofPath(fileName) == m_knownFile)) {
        ASyncTaskSpecification::execute();
        return;
    }
    state = StateRunning;
    // The comparison CheckSigFunc makes: only the case of the hex digits may differ.
    runDone(md5.compare(QLatin1String(m_knownMd5), Qt::CaseInsensitive) == 0);
}

void CheckSignatureTaskSpecification::reset()
{
    m_knownMd5.clear();
    m_knownFile = FileStamp();
    ASyncTaskSpecification::reset();
}

ASyncFunc* CheckSignatureTaskSpecification::createFunction()
{
    return new CheckSigFunc(fileName, md5);
}

void CheckSignatureTaskSpecification::runDone(bool ok)
{
    // Reset before the result came back: the result belongs to a run that no longer exists.
    if (state != StateRunning)
        return;
    if (ok) {
        Q_EMIT checkDone(true, this);
        finish();
        return;
    }
    // One text for both kinds of check; a worker's own message, if any, already told why.
    Q_EMIT message(QStringLiteral("Signature check failed for %1").arg(fileName));
    Q_EMIT checkDone(false, this);
    if (cancelOnFailure)
        errorCancel();
    else
        finish();
}
