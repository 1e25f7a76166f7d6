#pragma once

#include "EarlyWriteback.h"
#include "FTPSiteAccessData.h"
#include "FileDigestFollower.h"
#include "FileStamp.h"
#include "Md5Sha256Hash.h"
#include "TaskSpecification.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <array>
#include <memory>
#include <optional>

class Mirrors;
class QNetworkAccessManager;
class QNetworkProxy;

// Fetches one file with an HTTP GET from a mirror of the pool into a local file.
//
// Every failed attempt (a transfer error, a status other than 200, a stall, a body larger than
// allowed) counts an error against the mirror or drops it, deletes the partial file and starts
// again from byte 0 on a newly chosen mirror. The next attempt starts from the event loop, never
// from inside the failed one. The task itself has no retry limit: it ends in error when the pool has
// no mirror left, or at a local failure, which no other mirror would mend and which is therefore
// not charged to any: the local file cannot be created or written (a full disk), it was removed or
// replaced while the body came in (the temporary folder went away), no request can be made, or the
// configured proxy fails (cannot be reached, times out, closes the connection, or asks for
// credentials with 407): the error names the proxy, "Proxy HOST:PORT refused the connection".
// Redirects are never followed, and the body is asked for and stored as the mirror
// holds it ("Accept-Encoding: identity"), never unpacked on the way.
//
// A transfer that runs far below what another mirror of the run delivers is moved there: after
// kMoveAwayAfterMs of data, when a mirror with a free slot has brought its files at least
// kMoveAwayFactor times as fast (Mirrors::fasterMirror) and would bring this whole file again
// well before this one ends, the attempt is dropped without a charge ("File F comes from mirror
// A at N KiB/s, mirror B delivers M KiB/s: fetching it there again") and the next one goes to that
// mirror; a mirror left that way kMaxMovesAway times leaves the pool (Mirrors::movedAway). Every
// transfer tells the pool its rate (Mirrors::noteTransferRate). A pinned transfer is never moved.
//
// Stalls are measured in calls of timeTick(), which the engine makes once a second: a transfer
// that has received nothing for more than the mirror's `timeout` ticks is abandoned, and so is one
// that has received less than `slowestRate` bytes per tick on average over the last
// `slowWindowTicks` ticks (a mirror that trickles a byte now and then). Both count as a stall. A
// request whose answer cannot have begun yet counts no tick: one waiting in line on its
// connection behind the answers of others (HttpGetReply::WaitingInLineAttribute), or one without
// an answer while the mirror sends other transfers their bytes. When the pool can take no
// request now, the task waits, without a time-out and without a transfer, until the pool wakes it
// (Mirrors::waitForRequest()).
//
// Requests in flight: the request names its use slot (MirrorNetworkAccessManager::SlotAttribute)
// and may wait in line there behind others (the caller that checks the file tells the pool of a
// good answer, Mirrors::noteGoodAnswer()). A request that its connection gave up before its turn
// (HttpGetReply::UnservedAttribute) is asked again, there or elsewhere, without a charge; one
// whose server refused requests in a row (PipeliningRefusedAttribute) tells the pool
// (Mirrors::stopPipelining()). The toolkit's client (https) may also lose a request without a word
// (6.4, HTTP/2, on a connection after a server's GOAWAY): one that the mirror has left unanswered
// for kOvertakenTicks ticks of silence while it answered a request sent after it is asked again,
// uncharged, on new connections ("File F: mirror M answered later requests but not this one:
// asking again"). Such attempts share the limit of maxUnservedInARow.
//
// Ends with exactly one finished() or canceled() per execute(): StateFinished with the complete file
// closed on disk; StateErrorCanceled (after error() for the local failures); StateUserCanceled
// after userCanceled(). A cancelled or failed task leaves no partial file behind.
//
// GUI thread only: the reply's signals, the tick and the wait for a slot all arrive on the event
// loop of the thread that owns the task, the pool and the manager.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    // A body larger than this fails the attempt when the caller gave no size (or 0), so that a
    // broken or hostile mirror cannot fill the disk with a file of unknown length. The default of
    // `sizeLimit`.
    static constexpr qint64 unknownSizeLimit = 64 * 1024 * 1024;
    // A transfer slower than `slowestRate` bytes per tick, averaged over `slowWindowTicks`
    // consecutive ticks of one attempt, has stalled.
    static constexpr qint64 slowestRate = 1024;
    // A transfer is compared with other mirrors after this long since its first byte.
    static constexpr qint64 kMoveAwayAfterMs = 5000;
    static constexpr double kMoveAwayFactor = 4.0;
    // Transfers shorter than this tell the pool no rate: latency, not the link, decides them.
    static constexpr qint64 kRateSampleBytes = 16 * 1024;
    static constexpr int slowWindowTicks = 60;
    // A file of at most this many bytes is hashed (MD5) on this thread as it is written: reading it
    // back on the thread pool afterwards would cost more than hashing it here. A larger one of known
    // size is hashed on a thread of its own while it is written (FileDigestFollower), and the task
    // ends once that digest is in. See receivedMd5().
    static constexpr qint64 streamedHashLimit = 64 * 1024;
    // An attempt the mirror ended unanswered (its connection closed before the request's turn) is
    // made again uncharged this many times in a row; the next such ending is charged.
    static constexpr int maxUnservedInARow = 3;
    // A request of the toolkit's client still without an answer this many ticks after its mirror
    // last sent anything, while a request sent to that mirror after it has been answered, was
    // lost on the way (see overtaken()).
    static constexpr int kOvertakenTicks = 3;

    // `manager` and `mirrors` are not owned and must outlive the task's transfers. `remoteFile` is
    // the path below the mirror's url, without a leading "/"; `localFile` the file to write;
    // `expectedSize` the length when the caller knows it (> 0), else -1.
    DownloadTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors, const QString& remoteFile,
                              const QString& localFile, qint64 expectedSize, QObject* parent, double weight);
    // Drops an active reply. The use slot is not given back and the local file stays: a task is
    // destroyed only after it has ended or together with its whole cancelled tree.
    ~DownloadTaskSpecification() override;

    void execute() override;
    // Drops any attempt and returns the task to StateIdle with all counters 0.
    void reset() override;
    // Reports the transfer figures, and counts a tick without data while a transfer runs.
    void timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed, bool& downloading) override;
    // A running task drops its attempt and ends as StateUserCanceled; otherwise only the request is
    // recorded.
    void userCanceled() override;
    // Another task of the tree was cancelled: drop the attempt and end as StateErrorCanceled.
    void handleOtherTaskCancelled(TaskSpecification* other) override;
    // The success step: gives the use slot back and finishes. `mirror` keeps naming the mirror that
    // served the file.
    virtual void downloadFinished();
    // The error() text for a downloaded file that is no longer at `path`.
    static QString localFileLostText(const QString& path);
    // The GET of `url` as every transfer from a mirror makes it (no redirects followed, the stored
    // bytes, the HTTP/2 windows), before the use slot and the connection epoch are set.
    static QNetworkRequest mirrorRequest(const QUrl& url);
    // After a successful transfer of a file whose size the caller gave: the MD5 (hexadecimal) of
    // the bytes written to the file. Empty otherwise, and after reset().
    QByteArray receivedMd5() const { return m_receivedMd5; }
    // The file receivedMd5() is of, as it was closed.
    FileStamp receivedFile() const { return m_receivedFile; }
    // With hashSha256 set: the SHA-256 (32 bytes) of the same bytes, taken in the same pass, when
    // receivedMd5() is there; empty otherwise.
    QByteArray receivedSha256() const { return m_receivedSha256; }
    // The task ended because the pool no longer holds pinnedMirror; lastFailure() says what its
    // last attempt met.
    bool pinnedMirrorLost() const { return m_pinnedMirrorLost; }
    // The reason the last failed attempt of this execution gave; empty when none failed.
    QString lastFailure() const { return m_lastFailure; }
    // With missingIsAnswer: the task ended because the mirror said the file is not there.
    bool notFound() const { return m_notFound; }
    // The task ended at a local failure (reported with error()).
    bool failedLocally() const { return m_failedLocally; }

    // The engine's network access manager, shared by all transfers. Not owned.
    QPointer<QNetworkAccessManager> manager;
    // The mirror pool. Not owned.
    Mirrors* mirrors;
    // The reply of the running attempt; null while no request is under way.
    QPointer<QNetworkReply> reply;
    // Ticks since the task last looked for received data.
    qint32 idleTicks = 0;
    QString remoteFile;
    // Largest body accepted when the caller gave no size; a larger one fails the attempt, charged
    // to the mirror, as soon as its first byte beyond the limit arrives. Set before execute().
    qint64 sizeLimit = unknownSizeLimit;
    // Also take the SHA-256 of the bytes while the MD5 is taken (receivedSha256()). Set before
    // execute().
    bool hashSha256 = false;
    // When not empty, every attempt goes to this mirror of the pool and no other: a file that must
    // come from the mirror that served another one (the release index from the product ini's). A
    // failed attempt is charged to it as usual and retried on it while the pool keeps it; once the
    // pool has dropped it, the task ends StateErrorCanceled without error(), with
    // pinnedMirrorLost() set, and the caller decides. Set before execute().
    QString pinnedMirror;
    // When set, the first attempt asks the mirror that served that transfer before any other (a
    // product ini's signature from the ini's mirror: one mirror's copy of a release is one build,
    // and its connection is open, where another mirror would cost a new connection and its
    // handshakes first). Any mirror when that one is gone or has no request free, and for every
    // later attempt. Read at execute().
    QPointer<DownloadTaskSpecification> preferMirrorOf;
    // A file the mirror may lack without fault (a patch: the mirror may be a copy made before the
    // maker added it): a 404 or 410 ends the task StateErrorCanceled, without error() and without
    // a charge to the mirror, with notFound() set, and the caller decides. Set before execute().
    bool missingIsAnswer = false;
    // Those two answers (the mirror lacks the file, the pinned mirror left the pool) end the task
    // StateFinished instead, without a file, notFound() or pinnedMirrorLost() telling them from a
    // file that came: for a file fetched ahead beside other transfers, which a cancel would stop,
    // and read by a later stage. Set before execute().
    bool answerEndsFinished = false;
    // Make one attempt only: a failed one is charged to its mirror as usual and then ends the task
    // StateErrorCanceled without error(), with lastFailure() set, instead of starting another (a
    // patch, whose caller would rather fetch the whole file than try the patch elsewhere). Local
    // failures and an empty pool end it as always. Set before execute().
    bool singleAttempt = false;
    QFile file;
    // bytesDone at the previous tick.
    qint64 lastTickBytes = 0;
    // Expected length; -1 while unknown. Learned from the response when the caller gave none.
    qint64 expectedSize;
    // expectedSize as given to the constructor; restored at every new attempt.
    qint64 initialExpectedSize;
    // Bytes written to the local file in the current attempt.
    qint64 bytesDone = 0;
    // Copy of the pool entry in use; `name` is empty while the task holds no mirror, and still names
    // the serving mirror after a successful transfer.
    FTPSiteAccessData mirror;

public Q_SLOTS:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

private:
    void onDigestReady(const QByteArray& hex, const QByteArray& sha256);
    // The pool may have a request free for this task, which waits for one.
    void onRequestFree();
    // The request is under way but its answer cannot have begun: others on the same connection,
    // or of the same mirror, come first (see timeTick()).
    bool waitingItsTurn();
    // The mirror ended the request before answering it, through no fault of the request.
    bool unserved() const;
    // The request went out on the toolkit's client before its mirror's connections were given up,
    // and has had no answer since.
    bool sentToAbandonedConnection() const;
    // The request went out on the toolkit's client and has had no answer, but one sent to the same
    // mirror after it has.
    bool overtaken() const;
    void startDownload();
    bool readData();
    bool errorRetry(QString reason);
    void resetDownload();
    // Ends the task after a local failure, reported as error(); the pool is left alone.
    void failLocally(const QString& reason);
    // The proxy error that `error` of the current reply stands for, or NoError when it is none.
    QNetworkReply::NetworkError proxyFailureOf(QNetworkReply::NetworkError error) const;
    // Whether the manager sends its requests through a proxy.
    bool proxyInUse() const;
    // "HOST:PORT" of the proxy `configured` stands for; empty for none.
    static QString proxyName(const QNetworkProxy& configured);
    // The error() text of a failure of the proxy; `detail` is the client's text for one that has
    // no words of its own here.
    QString proxyFailureText(QNetworkReply::NetworkError error, const QString& detail) const;
    // True while `file`'s path still names the file the open handle writes.
    bool fileInPlace() const;
    void giveSlotBack();
    // Drops a wait for a free slot and a retry not yet started.
    void stopWaitingForSlot();
    // Records the bytes of one tick; true when the last `slowWindowTicks` ticks of this attempt
    // brought less than `slowestRate` per tick.
    bool tooSlow(qint64 tickBytes);
    // The attempt's rate since its first byte, in bytes per second; 0 before a second has passed.
    double attemptRate() const;
    // Moves the attempt to a much faster mirror when there is one (see the class comment); true
    // when it did.
    bool moveToFasterMirror(double rate);

    // True while the task holds a use slot on `mirror.name`. Kept apart from the name, which must
    // survive a successful transfer, so that a later reset() cannot give the slot back twice.
    bool m_holdsSlot = false;
    // The bytes the request was taken from the pool with.
    qint64 m_slotBytes = -1;
    // Mirrors::bytesDelivered() of the task's mirror at the last tick.
    qint64 m_mirrorBytesSeen = -1;
    // The current attempt has had a response head (from the mirror, or from a proxy on its behalf).
    bool m_heardFromServer = false;
    // Hashes the bytes of the current attempt, when it is a small file of known size.
    std::optional<Md5Sha256Hash> m_hash;
    QByteArray m_receivedMd5;
    QByteArray m_receivedSha256;
    bool m_pinnedMirrorLost = false;
    bool m_notFound = false;
    bool m_failedLocally = false;
    QString m_lastFailure;
    FileStamp m_receivedFile;
    EarlyWriteback m_writeback;
    // Hashes a large file of the current attempt while it is written.
    std::unique_ptr<FileDigestFollower> m_follower;
    // The transfer is complete and the file closed; the follower's digest is awaited.
    bool m_awaitingDigest = false;
    // Starts the next attempt from the event loop.
    QTimer m_retryTimer;
    // Since the attempt's first byte.
    QElapsedTimer m_rateClock;
    // The next attempt asks this mirror first (a transfer moved away from a slow one).
    QString m_nextMirror;
    // Attempts in a row that the mirror ended unanswered (see unserved()); reset by any answer.
    int m_unservedInARow = 0;
    // Mirrors::connectionEpoch() of the mirror when the current attempt's request was sent.
    int m_requestEpoch = 0;
    // Mirrors::noteRequestSent() of the current attempt's request.
    qint64 m_requestNumber = 0;
    // Bytes received at each of the last ticks of the attempt, oldest overwritten first.
    std::array<qint64, slowWindowTicks> m_tickBytes {};
    int m_nextTick = 0;
    bool m_windowFull = false;
    qint64 m_windowBytes = 0;
};
