/*
 * Runs a release index check as a task: each execution gets a fresh outcome, shared with a new
 * ReleaseIndexCheckFunc. When that body reports, runDone emits checkDone once and then finishes
 * the task if the handler left it running.
 */
#include "ReleaseIndexCheckTaskSpecification.h"

ReleaseIndexCheckTaskSpecification::ReleaseIndexCheckTaskSpecification(
    const QString& iniPath, const QString& indexPath, const QString& signaturePath,
    const QList<QByteArray>& keys, const QString& clientType, int version, QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_iniPath(iniPath)
    , m_indexPath(indexPath)
    , m_signaturePath(signaturePath)
    , m_keys(keys)
    , m_clientType(clientType)
    , m_version(version)
    , m_outcome(std::make_shared<ReleaseIndexCheckFunc::Outcome>())
{
}

ASyncFunc* ReleaseIndexCheckTaskSpecification::createFunction()
{
    // A body from an earlier execution still holds the old pointer, so it can only write into an
    // outcome this task no longer reads.
    m_outcome = std::make_shared<ReleaseIndexCheckFunc::Outcome>();
    return new ReleaseIndexCheckFunc(m_iniPath, m_indexPath, m_signaturePath, m_keys, m_clientType, m_version,
                                     m_outcome);
}

void ReleaseIndexCheckTaskSpecification::runDone(bool ok)
{
    // A result that arrives after a reset or a finish is dropped with no signal.
    if (state != StateRunning)
        return;
    Q_EMIT checkDone(ok, this);
    // The owner may have reset or released its sub-tasks in its handler, this one among them.
    if (state == StateRunning)
        finish();
}
