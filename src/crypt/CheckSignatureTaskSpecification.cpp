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
    setKnownDigests(hex, QByteArray(), written);
}

void CheckSignatureTaskSpecification::setKnownDigests(const QByteArray& md5Hex, const QByteArray& sha256,
                                                      const FileStamp& written)
{
    m_knownMd5 = md5Hex;
    m_knownSha256 = sha256;
    m_knownFile = written;
}

void CheckSignatureTaskSpecification::execute()
{
    m_sha256Failed = false;
    // A file that is gone or was replaced since it was written is read as it is now, and so is one
    // whose SHA-256 is expected but was not taken on the way.
    if (m_knownMd5.isEmpty() || md5.isEmpty() || !m_knownFile.isValid()
        || (!m_expectedSha256.isEmpty() && m_knownSha256.isEmpty())
        || !(FileStamp::ofPath(fileName) == m_knownFile)) {
        ASyncTaskSpecification::execute();
        return;
    }
    state = StateRunning;
    // The comparisons CheckSigFunc makes: only the case of the hex digits may differ.
    if (md5.compare(QLatin1String(m_knownMd5), Qt::CaseInsensitive) != 0) {
        runDone(false);
        return;
    }
    if (!m_expectedSha256.isEmpty() && m_knownSha256 != m_expectedSha256) {
        Q_EMIT message(CheckSigFunc::sha256MismatchText(fileName, m_knownSha256, m_expectedSha256));
        m_sha256Failed = true;
        runDone(false);
        return;
    }
    runDone(true);
}

void CheckSignatureTaskSpecification::reset()
{
    m_knownMd5.clear();
    m_knownSha256.clear();
    m_knownFile = FileStamp();
    m_sha256Failed = false;
    ASyncTaskSpecification::reset();
}

ASyncFunc* CheckSignatureTaskSpecification::createFunction()
{
    // The SHA-256 belongs to the MD5 check; the signature check of the product ini has none.
    return new CheckSigFunc(fileName, md5, md5.isEmpty() ? QByteArray() : m_expectedSha256);
}

void CheckSignatureTaskSpecification::connectDefaultSignals(ASyncFunc* func)
{
    ASyncTaskSpecification::connectDefaultSignals(func);
    // Queued like the result, which the body emits after it: the flag is set when runDone() reads it.
    if (auto* check = qobject_cast<CheckSigFunc*>(func))
        connect(
            check, &CheckSigFunc::sha256Mismatch, this, [this] { m_sha256Failed = true; },
            Qt::QueuedConnection);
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
