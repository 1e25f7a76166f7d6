#pragma once

#include "ComposedTaskSpecification.h"
#include "FileSpecifications.h"
#include "PatchList.h"
#include "ReleaseIndex.h"

#include <QPointer>

#include <memory>

class Configuration;
class InstalledDigests;
class Mirrors;
class QNetworkAccessManager;

// The root of the task tree of one update run. Owns the run's update plan and runs the five stages
// strictly one after the other, each created with this task as parent:
//
//   1. IniDownloadTaskSpecification (0.1): the product ini and its signature, verified, into the
//      temporary directory; then PatchListTaskSpecification (0.02), the release's patch list into
//      patchList (counted with stage 1 below: it touches only the temporary directory);
//   2. MakeDownloadReplaceListTaskSpecification (0.03): the plan, compiled into fileSpecifications;
//   3. DownloadFileListTaskSpecification (0.4): the plan's downloads;
//   4. FileReplaceListTaskSpecification (0.4): the plan's replaces, journalled and undone as a whole
//      on failure or cancel; old copies are appended to the plan's deletes;
//   5. FileDeleteListTaskSpecification (0.05): the plan's deletes.
//
// Each stage reads its part of the plan when it starts. When a stage ends cancelled no later stage
// starts and this task ends at once, StateErrorCanceled or StateUserCanceled; a failure before
// stage 4 has touched only the temporary directory, one in stage 4 has been undone by then. A user
// cancel is passed down with userCanceled(); a run the user asked to stop that does not finish ends
// StateUserCanceled, even when a stage reports the transfers it aborted for it as failures.
// Once stage 4 has finished, every file is in place and the update is done: a cancel from then on
// (or one that stage 4 outlived by completing every file) no longer stops the run; stage 5 runs to
// its end and the run finishes. timeTick() sums the transfer figures of the downloads.
//
// While stage 1 waits for the network, the installed files are hashed ahead (InstalledDigests) for
// stage 2, which stops that and reads the digests of the files still unchanged.
//
// GUI thread only. The manager, the mirror pool and the configuration are not owned and must
// outlive the run.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager* networkAccessManager, Mirrors* mirrors,
                          Configuration* configuration, QObject* parent, double weight);

    QNetworkAccessManager* networkAccessManager;
    Mirrors* mirrors;
    Configuration* configuration;
    FileSpecifications fileSpecifications; // the run's plan
    // The release index stage 1 trusted, when the configuration has index keys; stage 2 takes each
    // planned file's SHA-256 from it.
    ReleaseIndex releaseIndex;
    // The release's patches, found after the ini (PatchListTaskSpecification) and read by the plan.
    PatchList patchList;

public Q_SLOTS:
    // Sends "Starting update process" and starts the five stages.
    void execute() override;
    // Discards the stages, empties the plan and returns to StateIdle.
    void reset() override;
    // Passed down while the new version is not yet in place; afterwards only noted in the log.
    void userCanceled() override;

protected:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    void onFilesInPlace();
    // Drops the digests taken ahead: the plan has read them, or will never come.
    void releaseInstalledDigests();

    QPointer<TaskSpecification> m_replaceStage; // stage 4 of the current run
    QPointer<TaskSpecification> m_deleteStage; // stage 5 of the current run
    // Taken ahead for stage 2 of the current run; shared with the plan's body.
    std::shared_ptr<InstalledDigests> m_installedDigests;
};
