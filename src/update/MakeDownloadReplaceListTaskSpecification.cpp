/*
 * Runs the plan compiler as a task: createFunction() gives the body this task's private plan, and
 * runDone() copies its three lists into the caller's plan only when the body succeeded and the
 * task is still running.
 */
#include "MakeDownloadReplaceListTaskSpecification.h"

#include "MakeDownloadReplaceListFunc.h"

#include <QThreadPool>

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration* configuration, FileSpecifications& specifications, QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_configuration(configuration)
    , m_sharedSpecifications(&specifications)
{
}

MakeDownloadReplaceListTaskSpecification::~MakeDownloadReplaceListTaskSpecification()
{
    // The body writes into m_specifications by reference; it must not outlive it.
    if (m_bodyRunning)
        QThreadPool::globalInstance()->waitForDone();
}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunction()
{
    // Set before the body is built, so the destructor waits for the pool even if the body has not
    // started yet.
    m_bodyRunning = true;
    auto* body = new MakeDownloadReplaceListFunc(m_configuration, m_specifications, m_index, m_patches);
    body->setInstalledDigests(m_installedDigests);
    return body;
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    m_bodyRunning = false;
    m_installedDigests.reset();
    // A body that ends after the task was canceled or failed leaves the caller's plan untouched.
    if (ok && state == StateRunning) {
        m_sharedSpecifications->downloads = m_specifications.downloads;
        m_sharedSpecifications->replaces = m_specifications.replaces;
        m_sharedSpecifications->deletes = m_specifications.deletes;
    }
    ASyncTaskSpecification::runDone(ok);
}
