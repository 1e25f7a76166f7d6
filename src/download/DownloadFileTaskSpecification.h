#pragma once

#include "ComposedTaskSpecification.h"
#include "FileDownloadSpecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class PatchApplyTaskSpecification;
class DownloadTaskSpecification;
class Mirrors;
class QNetworkAccessManager;

// Fetches one planned file into the temporary directory and checks its MD5. A file that fails the
// check drops the mirror that served it from the pool and is fetched again from another; there is
// no other retry limit, so a file no mirror serves correctly empties the pool and the next transfer
// ends the task in error. A user cancel that arrives while a failing check runs ends the task
// cancelled instead of starting another attempt; a sibling's cancellation at that time ends it in
// error.
//
// A file that is no longer in the temporary directory when its check fails was lost locally, not
// served wrong: the task then ends in error after error(), and the pool is left alone.
//
// Local path: tempDir + "/" + fileName; remote path: section + "/" + fileName. The bad local file
// of a failed attempt is not deleted; the next transfer truncates it.
//
// A file planned as a patch (fileSpec.patch) is first tried that way: the patch is fetched (unless
// an earlier run left it, checked) and checked against its MD5 (and SHA-256), applied to the
// installed file on the thread pool (PatchApplyTaskSpecification), and the result checked against
// the file's own MD5 and size from the product ini (and SHA-256 with an index key), exactly like a
// download. Anything short of that falls back to the whole file, fetched as above, with a log line
// saying why: a patch the mirror does not have (404, no charge to the mirror), one that fails its
// check (the mirror is dropped, as for a corrupt file), or one that does not apply or yields
// something else (the installed file changed, say). "FILE came as a patch (N of M bytes)" says
// when it worked. A transfer that fails for any other reason (no mirror left, a local failure)
// ends the task as a download's would.
//
// GUI thread only; `manager`, `mirrors` and `configuration` are not owned and must outlive it.
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    DownloadFileTaskSpecification(const FileDownloadSpecification& fileSpec, QNetworkAccessManager* manager,
                                  Mirrors* mirrors, Configuration* configuration, QObject* parent,
                                  double weight);

    FileDownloadSpecification fileSpec;
    QNetworkAccessManager* manager;
    Mirrors* mirrors;
    Configuration* configuration;
    // The transfer of the current attempt; null before the first attempt and after reset().
    DownloadTaskSpecification* downloadTask = nullptr;

    void execute() override;
    // Discards the attempt's sub-tasks; deletes no file.
    void reset() override;
    // Builds and starts one attempt: the transfer, then the MD5 check; or the patch's steps.
    void makeSubtasksAndStart();
    // The bytes this file is expected to move: its patch's while that is tried, else the whole
    // file's plus what an abandoned patch moved.
    qint64 plannedBytes() const;
    void timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed, bool& downloading) override;
    // Passes the news on to the running sub-task and remembers it: a check that fails afterwards
    // ends this task in error instead of starting another transfer.
    void handleOtherTaskCancelled(TaskSpecification* other) override;

public Q_SLOTS:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);

protected:
    void subtasksDone() override;

private:
    void endWithLostFile(const QString& path);
    bool usingPatch() const { return !fileSpec.patch.isEmpty() && !m_patchAbandoned; }
    void makePatchSubtasks();
    void onPatchResultChecked(bool pass, CheckSignatureTaskSpecification* check);
    // Gives the patch up and starts over with the whole file.
    void fallBack(const QString& reason);
    // Starts another attempt with what this execution has learnt so far.
    void restart();

    // The patch was given up in this execution; the whole file is fetched.
    bool m_patchAbandoned = false;
    // Bytes the abandoned patch's transfer moved.
    qint64 m_movedBefore = 0;
    PatchApplyTaskSpecification* m_apply = nullptr;

    // A sibling was cancelled during this run; cleared by reset().
    bool m_siblingCanceled = false;
};
