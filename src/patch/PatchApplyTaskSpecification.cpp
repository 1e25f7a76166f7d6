/*
 * Describes one patch application as an async task. createFunction makes a fresh PatchApplyFunc
 * and clears the previous outcome. A queued outcome() connection stores that run's digests and
 * failure text, and runDone stamps the output file on success. A run counter drops outcomes that
 * belong to an earlier function.
 */
#include "PatchApplyTaskSpecification.h"

#include "PatchApplyFunc.h"

PatchApplyTaskSpecification::PatchApplyTaskSpecification(const QString& basePath, qint64 baseSize,
                                                         const QString& patchPath, const QString& outPath,
                                                         qint64 targetSize, bool withSha256, QObject* parent,
                                                         double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_basePath(basePath)
    , m_baseSize(baseSize)
    , m_patchPath(patchPath)
    , m_outPath(outPath)
    , m_targetSize(targetSize)
    , m_withSha256(withSha256)
{
}

ASyncFunc* PatchApplyTaskSpecification::createFunction()
{
    // Each new function bumps the counter, so an outcome still queued from a previous run can be
    // told apart.
    ++m_runs;
    m_md5Hex.clear();
    m_sha256.clear();
    m_failure.clear();
    m_written = FileStamp();
    return new PatchApplyFunc(m_basePath, m_baseSize, m_patchPath, m_outPath, m_targetSize, m_withSha256);
}

void PatchApplyTaskSpecification::connectDefaultSignals(ASyncFunc* func)
{
    ASyncTaskSpecification::connectDefaultSignals(func);
    // Queued before the result: the outcome is in place when runDone() ends the task.
    const quint64 run = m_runs;
    connect(
        static_cast<PatchApplyFunc*>(func), &PatchApplyFunc::outcome, this,
        [this, run](const QByteArray& md5Hex, const QByteArray& sha256, const QString& failure) {
            // Drops an outcome from an older function that arrives after a new run has started.
            if (run != m_runs)
                return;
            m_md5Hex = md5Hex;
            m_sha256 = sha256;
            m_failure = failure;
        },
        Qt::QueuedConnection);
}

void PatchApplyTaskSpecification::runDone(bool ok)
{
    // The output file is stamped only when the run succeeded. After a failure, m_written stays the
    // empty FileStamp set in createFunction.
    if (ok)
        m_written = FileStamp::ofPath(m_outPath);
    ASyncTaskSpecification::runDone(ok);
}

void PatchApplyTaskSpecification::reset()
{
    // Clears this class's results before the base reset runs.
    m_md5Hex.clear();
    m_sha256.clear();
    m_failure.clear();
    m_written = FileStamp();
    ASyncTaskSpecification::reset();
}
