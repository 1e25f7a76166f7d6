#pragma once

#include "ComposedTaskSpecification.h"

#include <QPointer>

#include <functional>

class CheckSignatureTaskSpecification;
class Configuration;
class DownloadTaskSpecification;
class Mirrors;
class QNetworkAccessManager;
class ReleaseIndex;
class ReleaseIndexCheckTaskSpecification;

// Fetches the product ini (clientType + ".ini") and its signature (+ ".sig") from the root of the
// mirror's version directory into the temporary directory, one after the other, and verifies the
// signature with the compiled-in release key. The signature is asked first of the mirror that has
// just served the ini (DownloadTaskSpecification::preferMirrorOf): the same copy of the release, on
// a connection already open.
//
// A release names itself: the keys "type" and "version" above the ini's first section, inside the
// signed bytes. When either is there, both must name the client type and version this run installs;
// otherwise a mirror serves a genuine ini of another release (an old one, say, under the new
// version's path). That ini is refused like one whose signature fails ("Product ini on mirror %1 is
// for %2 version %3, not %4 version %5"), and the mirror that served it is dropped from the pool,
// since it would only serve it again. An ini without the keys is accepted as it always was.
//
// With index keys in the configuration (Configuration::indexPublicKeys), a verified ini of the
// requested release is not enough: its release index (ReleaseIndex::fileName(), and
// signatureFileName()) is then fetched from the mirror that served the ini, which alone it may
// come from in this attempt (beside the ini's signature, once the ini has come), and must pass TrustedIndex::load (a signature by one of the keys, its
// form, and the ini's exact bytes, type and version). Otherwise that ini counts as failed
// verification and the mirror is dropped: "Release index on mirror %1 refused: %2", also when the
// mirror has no index (404) or is dropped while it is fetched. A trusted index goes to
// *trustedIndex ("Release index verified (key %1)"), where the plan reads it. Without keys nothing
// of this happens.
//
// Without keys, and with prefetchPatchIndex set, the index is fetched beside the signature in the
// same way (from the ini's mirror; a 404 or the loss of that mirror is an answer that ends the
// transfer finished: DownloadTaskSpecification::answerEndsFinished), for the patch list's stage to
// read (patchIndexPrefetch()); this task does not read it, and nothing of it fails this task but an
// empty pool or a local failure.
//
// The bodies are capped: a signature larger than sigSizeLimit or an ini larger than iniSizeLimit
// fails that transfer's attempt on its mirror, which is charged with an error, and the transfer
// goes on from another mirror.
//
// On the first attempt of an execution, files already in the temporary directory (left by an
// interrupted run) are reused and only verified. Every failed verification downloads both files
// again from randomly chosen mirrors; the 1001st failure of one execution ends the task in error
// with "Could not verify the product ini file. Aborting". A transfer that ends in error ends the
// task in error. A user cancel that arrives while a failing check runs ends the task cancelled
// instead of starting another attempt.
//
// GUI thread only; `manager`, `mirrors` and `configuration` are not owned and must outlive it.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // A signature is 128 bytes.
    static constexpr qint64 sigSizeLimit = 64 * 1024;
    // A release of 10,000 files has an ini of about 0.7 MiB.
    static constexpr qint64 iniSizeLimit = 16 * 1024 * 1024;

    IniDownloadTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors,
                                 Configuration* configuration, QObject* parent, double weight);

    QNetworkAccessManager* manager;
    Mirrors* mirrors;
    Configuration* configuration;
    // Failed verifications in this execution; survives the task's own retries.
    qint32 checkFailures = 0;
    // Where the trusted release index goes; must be set when the configuration has index keys.
    // Not owned.
    ReleaseIndex* trustedIndex = nullptr;
    // Without index keys: fetch the release index for the patch list beside the signature. Set
    // before execute().
    bool prefetchPatchIndex = false;

    // The largest signature file and index accepted (ReleaseIndexParser, IndexSignatureFile).
    static qint64 indexSizeLimit();
    static qint64 indexSignatureSizeLimit();

    // Emits "Download / check product ini" and starts the first attempt.
    void execute() override;
    // Discards the sub-tasks (without deleting any file) and sets checkFailures to 0.
    void reset() override;
    // Builds and starts one attempt: the missing downloads, then the signature check.
    void makeSubtasksAndStart();
    // The mirror that served the verified ini; empty when it was left by an earlier run.
    QString iniMirror() const;
    // The fetch of the index for the patch list of the attempt that ended this task; null when
    // there was none (not asked for, keys, an ini or index left by an earlier run).
    const DownloadTaskSpecification* patchIndexPrefetch() const;

public Q_SLOTS:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);
    void onIndexCheckDone(bool pass, ReleaseIndexCheckTaskSpecification* check);

protected:
    // A transfer of the index that lost the ini's mirror is a refused index, not a failed run.
    void subtasksDone() override;

private:
    // True when the verified ini names no release, or names the one this run installs. Otherwise
    // says so and drops the mirror that served the ini.
    bool isRequestedRelease();
    // A failed check of this attempt: retries, or gives up after too many.
    void checkFailed();

    // Adds the index's transfers (those not reused) to what `owner` gives, out of `weight`; the rest
    // of it is the check's, which addIndexCheck() adds to the attempt.
    void addIndexSubtasks(bool reuseLocal, double weight, const std::function<ComposedTaskSpecification*()>& owner);
    void addIndexCheck();
    // The ini has come: what must come from its mirror is pinned there.
    void onIniFetched();
    // Says why the index of this attempt is refused and drops the mirror it came from.
    void refuseIndex(const QString& reason);

    // The ini's transfer in the current attempt; null when the local copy is being reused.
    QPointer<DownloadTaskSpecification> m_iniDownload;
    // The index's transfers in the current attempt; null when not needed or reused.
    QPointer<DownloadTaskSpecification> m_indexDownload;
    QPointer<DownloadTaskSpecification> m_indexSigDownload;
    QPointer<DownloadTaskSpecification> m_patchIndexPrefetch;
    double m_indexCheckWeight = 0.0;
};
