#include "DownloadTaskSpecification.h"

#include "HttpGetReply.h"
#include "MirrorNetworkAccessManager.h"
#include "Mirrors.h"

#include <QHttp2Configuration>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Data moves from the reply to the file through one fixed buffer of this size: large enough that
// a file of hundreds of MiB does not cost a write and a progress report every 4 KiB.
constexpr qint64 chunkSize = 64 * 1024;
constexpr qint64 readBufferSize = 1024 * 1024;

QHttp2Configuration http2Configuration()
{
    QHttp2Configuration configuration;
    configuration.setSessionReceiveWindowSize(8 * 1024 * 1024);
    configuration.setStreamReceiveWindowSize(2 * 1024 * 1024);
    return configuration;
}

bool isProxyFailure(QNetworkReply::NetworkError error)
{
    return error >= QNetworkReply::ProxyConnectionRefusedError && error <= QNetworkReply::UnknownProxyError;
}
} // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors,
                                                     const QString& remoteFile, const QString& localFile,
                                                     qint64 expectedSize, QObject* parent, double weight)
    : TaskSpecification(parent, weight)
    , manager(manager)
    , mirrors(mirrors)
    , remoteFile(remoteFile)
    , file(localFile)
    , expectedSize(expectedSize)
    , initialExpectedSize(expectedSize)
{
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(0);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        if (state == StateRunning && !reply)
            startDownload();
    });
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->deleteLater();
    }
}

void DownloadTaskSpecification::execute()
{
    Q_EMIT message(QStringLiteral("Downloading %1").arg(remoteFile));
    m_pinnedMirrorLost = false;
    m_notFound = false;
    m_failedLocally = false;
    m_lastFailure.clear();
    if (preferMirrorOf && !preferMirrorOf->mirror.name.isEmpty())
        m_nextMirror = preferMirrorOf->mirror.name;
    state = StateRunning;
    startDownload();
}

void DownloadTaskSpecification::reset()
{
    resetDownload();
    m_pinnedMirrorLost = false;
    m_notFound = false;
    m_failedLocally = false;
    m_lastFailure.clear();
    m_nextMirror.clear();
    m_unservedInARow = 0;
    TaskSpecification::reset();
}

void DownloadTaskSpecification::startDownload()
{
    int result = 0;
    // What the pool knows of the request: a file of known size may wait in line behind small ones.
    const qint64 bytes = initialExpectedSize > 0 ? initialExpectedSize : -1;
    if (!pinnedMirror.isEmpty()) {
        result = mirrors->takeMirror(pinnedMirror, mirror, bytes);
    } else if (!m_nextMirror.isEmpty()) {
        // The faster mirror a slow attempt was moved to; should its slot be gone meanwhile, any.
        result = mirrors->takeMirror(m_nextMirror, mirror, bytes);
        m_nextMirror.clear();
        if (result != 0)
            result = mirrors->getRandomMirror(mirror, bytes);
    } else {
        result = mirrors->getRandomMirror(mirror, bytes);
    }
    if (result == 1) {
        // The pool has said once that it is empty; the task adds nothing. A pinned mirror that has
        // gone is the caller's to report.
        m_pinnedMirrorLost = !pinnedMirror.isEmpty();
        if (m_pinnedMirrorLost && answerEndsFinished)
            finish();
        else
            errorCancel();
        return;
    }
    if (result == 2) {
        // Queued: the pool wakes the task from the event loop once a request may be free.
        mirrors->waitForRequest(this, [this] { onRequestFree(); });
        return;
    }
    m_holdsSlot = true;
    m_slotBytes = bytes;

    // Unbuffered, so that a full disk fails the write that meets it instead of a later flush that
    // nobody checks.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        failLocally(QStringLiteral("Unable to create file %1 for saving").arg(file.fileName()));
        return;
    }

    m_writeback.reset();
    if (initialExpectedSize > 0 && initialExpectedSize <= streamedHashLimit) {
        m_hash.emplace(hashSha256);
    } else if (initialExpectedSize > streamedHashLimit) {
        m_follower = std::make_unique<FileDigestFollower>(file.handle(), nullptr, hashSha256);
        connect(m_follower.get(), &FileDigestFollower::digestReady, this,
                &DownloadTaskSpecification::onDigestReady);
    }

    // The mirror's url is URL text and keeps its escapes as written: decoded, "a%2Fb" would name
    // another resource. The remote path is a file name, not URL text: "#", "?" and "%" in it name
    // the file itself, so it alone is encoded.
    QUrl url(mirror.url);
    url.setPath(url.path(QUrl::FullyEncoded) + QLatin1Char('/')
                    + QString::fromLatin1(QUrl::toPercentEncoding(remoteFile, QByteArrayLiteral("/"))),
                QUrl::TolerantMode);
    QNetworkRequest request = mirrorRequest(url);
    // The use slot's own connection carries the request, in line behind the slot's others.
    request.setAttribute(MirrorNetworkAccessManager::SlotAttribute,
                         QString(mirror.name + QLatin1Char('#') + QString::number(mirror.slot)));
    m_requestEpoch = mirrors->connectionEpoch(mirror.name);
    m_requestNumber = mirrors->noteRequestSent(mirror.name);
    request.setAttribute(MirrorNetworkAccessManager::ConnectionEpochAttribute, m_requestEpoch);
    reply = manager ? manager->get(request) : nullptr;
    if (!reply) {
        failLocally(QStringLiteral("Download failed to initialize"));
        return;
    }
    // Bounds what the client buffers ahead of the file: with the default unlimited buffer, a fast
    // mirror and several transfers at once hold hundreds of MiB in memory before they reach disk.
    reply->setReadBufferSize(readBufferSize);
    if (!reply->isRunning()) {
        // Replies of some schemes (a local file) are complete before get() returns and send no
        // further signals: take the result as it is. A failed one is retried with its error
        // string, a complete one is drained and finished.
        onDownloadFinished();
        return;
    }
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadTaskSpecification::onDownloadProgress);
    connect(reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
}

QNetworkRequest DownloadTaskSpecification::mirrorRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    // A redirect must reach onMetaDataChanged as a status other than 200 and drop the mirror.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Without it the client offers gzip and unpacks a body labelled "Content-Encoding: gzip", as
    // many servers label stored .gz files: the file's checksum is that of the stored bytes.
    request.setRawHeader("Accept-Encoding", "identity");
    // HTTP/2 (https mirrors, through the toolkit) lets a server send only as much as the client's
    // windows allow before it hears back: the toolkit's 64 KiB would cap a mirror 100 ms away at
    // 0.6 MiB/s. These cover 100 Mbit/s at that distance and bound what may wait unread.
    request.setHttp2Configuration(http2Configuration());
    return request;
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!reply)
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isNull())
        return;
    m_heardFromServer = true;
    m_unservedInARow = 0;
    mirrors->noteAnswerBegun(mirror.name, m_requestNumber);
    bool ok = false;
    const int code = status.toInt(&ok);
    if (ok && code == 200)
        return;
    if (ok && code == 407 && proxyInUse()) {
        // Only a proxy asks with 407: no mirror has been reached.
        failLocally(proxyFailureText(QNetworkReply::ProxyAuthenticationRequiredError, QString()));
        return;
    }
    if (ok && (code == 404 || code == 410) && missingIsAnswer) {
        m_lastFailure =
            QStringLiteral("%1 returned %2").arg(mirror.url + QLatin1Char('/') + remoteFile).arg(code);
        resetDownload();
        m_notFound = true;
        if (answerEndsFinished)
            finish();
        else
            errorCancel();
        return;
    }
    // Any other answer, a redirect or a 206 included, means the mirror does not hold the release
    // the way it must: it is dropped for the rest of the run.
    mirrors->removeMirror(mirror.name);
    errorRetry(QStringLiteral("%1 returned %2")
                   .arg(mirror.url + QLatin1Char('/') + remoteFile, QString::number(ok ? code : 0)));
}

void DownloadTaskSpecification::onReadyRead()
{
    readData();
}

bool DownloadTaskSpecification::readData()
{
    static thread_local std::array<char, chunkSize> buffer;
    const qint64 limit = initialExpectedSize > 0 ? initialExpectedSize : sizeLimit;
    while (reply) {
        // Any look at the reply counts as a sign of life, whether or not data is there.
        idleTicks = 0;
        const qint64 available = reply->bytesAvailable();
        if (available <= 0)
            return true;
        const qint64 read = reply->read(buffer.data(), qMin(available, chunkSize));
        if (read < 0) {
            errorRetry(reply->errorString());
            return false;
        }
        if (read == 0)
            return true;
        if (bytesDone + read > limit) {
            errorRetry(
                QStringLiteral("file %1 is larger than expected on mirror %2").arg(remoteFile, mirror.name));
            return false;
        }
        // A failed write is the local side's fault (a full disk, a broken device): another mirror
        // would meet it too, so the run ends here and the pool stays as it is.
        const qint64 written = file.write(buffer.data(), read);
        if (written < 0) {
            failLocally(
                QStringLiteral("Error writing to file %1: %2").arg(file.fileName(), file.errorString()));
            return false;
        }
        if (written != read) {
            failLocally(QStringLiteral("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                            .arg(file.fileName(), QString::number(read), QString::number(written)));
            return false;
        }
        if (m_hash)
            m_hash->addData(QByteArrayView(buffer.data(), read));
        if (bytesDone == 0)
            m_rateClock.start();
        bytesDone += read;
        mirrors->noteDelivery(mirror.name, read);
        m_writeback.wrote(file.handle(), bytesDone);
        if (m_follower)
            m_follower->written(bytesDone);
        if (expectedSize > 0)
            setProgress(qMin(1.0, double(bytesDone) / double(expectedSize)));
    }
    return true;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!reply)
        return;
    const QNetworkReply::NetworkError proxyError = proxyFailureOf(reply->error());
    if (proxyError != QNetworkReply::NoError) {
        failLocally(proxyFailureText(proxyError, reply->errorString()));
        return;
    }
    if (reply->attribute(HttpGetReply::PipeliningRefusedAttribute).toBool())
        mirrors->stopPipelining(mirror.name);
    if (unserved() && ++m_unservedInARow <= maxUnservedInARow) {
        // The mirror never answered this request (its connection ended before its turn): asked
        // again, there or elsewhere, without a charge. A mirror that only ever ends its
        // connections so would keep the transfer going round for good: beyond a few times in a row
        // it is charged like any failure.
        //
        // The toolkit (6.4) keeps the connection that took GOAWAY for later requests and never
        // sends them: the mirror's next requests go to new connections, and those sent to it in
        // the meantime are sent again (timeTick()). One renewal per connection given up.
        if (!qobject_cast<HttpGetReply*>(reply) && m_requestEpoch == mirrors->connectionEpoch(mirror.name))
            mirrors->renewConnections(mirror.name);
        resetDownload();
        m_retryTimer.start();
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        const QString reason = reply->errorString();
        if (reply->error() == QNetworkReply::AuthenticationRequiredError) {
            mirrors->removeMirror(mirror.name);
            reply->close();
        }
        errorRetry(reason);
        return;
    }
    if (!readData())
        return; // a new attempt is already under way, or the task has ended
    if (!fileInPlace()) {
        // Closed first: whatever now stands at the path is not this task's to delete.
        file.close();
        failLocally(localFileLostText(file.fileName()));
        return;
    }
    reply->close();
    reply->deleteLater();
    reply = nullptr;
    m_writeback.finish(file.handle(), bytesDone);
    if (m_follower)
        m_follower->finish(bytesDone);
    // Stamped after the close: a file system may set the change time as late as that.
    const int handle = m_hash || m_follower ? ::dup(file.handle()) : -1;
    file.close();
    if (handle >= 0) {
        m_receivedFile = FileStamp::ofHandle(handle);
        ::close(handle);
        if (m_receivedFile.isValid() && m_hash) {
            m_receivedMd5 = m_hash->md5().toHex();
            m_receivedSha256 = m_hash->sha256();
        }
    }
    m_hash.reset();
    if (m_follower) {
        // The digest trails the transfer by at most what was written since the follower last
        // looked; the task ends when it is in. The transfer is over, though: its slot goes back
        // now, since the tasks that wait for one are woken by the end of this reply.
        giveSlotBack();
        m_awaitingDigest = true;
        return;
    }
    downloadFinished();
}

void DownloadTaskSpecification::onDigestReady(const QByteArray& hex, const QByteArray& sha256)
{
    if (!m_awaitingDigest)
        return;
    m_awaitingDigest = false;
    m_follower.reset();
    if (m_receivedFile.isValid()) {
        m_receivedMd5 = hex;
        m_receivedSha256 = sha256;
    }
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    Q_EMIT message(QStringLiteral("Downloading %1 finished").arg(remoteFile));
    if (m_rateClock.isValid() && bytesDone >= kRateSampleBytes)
        mirrors->noteTransferRate(mirror.name,
                                  bytesDone * 1000.0 / double(qMax<qint64>(1, m_rateClock.elapsed())));
    giveSlotBack();
    finish();
}

void DownloadTaskSpecification::onDownloadProgress(qint64, qint64 bytesTotal)
{
    // Only a length the caller did not know is learned; a planned size is never replaced.
    if (bytesTotal > 0 && expectedSize == -1)
        expectedSize = bytesTotal;
}

void DownloadTaskSpecification::timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed,
                                         bool& downloading)
{
    downloadDone = quint64(bytesDone);
    downloadTotal = expectedSize >= 0 ? quint64(expectedSize) : 0;
    const qint64 tickBytes = bytesDone - lastTickBytes;
    speed = quint64(tickBytes);
    lastTickBytes = bytesDone;
    if (state == StateRunning && reply && sentToAbandonedConnection()
        && ++m_unservedInARow <= maxUnservedInARow) {
        // Unanswered on a connection given up since: sent again without a charge.
        resetDownload();
        m_retryTimer.start();
        return;
    }
    if (state == StateRunning && reply && waitingItsTurn()) {
        // Its answer cannot come before those ahead of it on the connection: not a stall.
        idleTicks = 0;
        downloading = true;
    } else if (state == StateRunning && reply) {
        ++idleTicks;
        if (idleTicks >= kOvertakenTicks && overtaken() && ++m_unservedInARow <= maxUnservedInARow) {
            Q_EMIT message(
                QStringLiteral("File %1: mirror %2 answered later requests but not this one: asking again")
                    .arg(remoteFile, mirror.name));
            // Whatever connection it went out on is given up, like one that took GOAWAY.
            if (m_requestEpoch == mirrors->connectionEpoch(mirror.name))
                mirrors->renewConnections(mirror.name);
            resetDownload();
            m_retryTimer.start();
            return;
        }
        // Any byte resets the idle count, so a mirror that trickles is caught by its rate instead.
        const bool slow = tooSlow(tickBytes);
        const double rate = attemptRate();
        if (rate > 0 && bytesDone >= kRateSampleBytes)
            mirrors->noteTransferRate(mirror.name, rate);
        if (rate > 0 && moveToFasterMirror(rate))
            return;
        if (idleTicks > mirror.timeout || slow)
            errorRetry(QStringLiteral("file %1 timed out on mirror %2").arg(remoteFile, mirror.name));
        else
            downloading = true;
    }
}

bool DownloadTaskSpecification::unserved() const
{
    if (reply->attribute(HttpGetReply::UnservedAttribute).toBool())
        return true;
    // HTTP/2 on the toolkit's client: a server that stops taking streams on a connection (GOAWAY,
    // as nginx does after keepalive_requests, 1000 by default) makes the toolkit end the streams
    // it did not take with ContentReSendError, and the requests it had not begun as streams with
    // ProtocolUnknownError ("GOAWAY received"); a GET without an answer meets neither otherwise.
    // Charged, they dropped a sound https mirror from any run of more than about a thousand files.
    return !qobject_cast<HttpGetReply*>(reply) && !m_heardFromServer
        && (reply->error() == QNetworkReply::ContentReSendError
            || reply->error() == QNetworkReply::ProtocolUnknownError);
}

bool DownloadTaskSpecification::sentToAbandonedConnection() const
{
    return !qobject_cast<HttpGetReply*>(reply) && !m_heardFromServer
        && m_requestEpoch != mirrors->connectionEpoch(mirror.name);
}

bool DownloadTaskSpecification::overtaken() const
{
    return !qobject_cast<HttpGetReply*>(reply) && !m_heardFromServer
        && mirrors->newestAnsweredRequest(mirror.name) > m_requestNumber;
}

bool DownloadTaskSpecification::waitingItsTurn()
{
    const qint64 delivered = mirrors->bytesDelivered(mirror.name);
    const bool mirrorBusy = delivered != m_mirrorBytesSeen;
    m_mirrorBytesSeen = delivered;
    if (qobject_cast<HttpGetReply*>(reply))
        return reply->attribute(HttpGetReply::WaitingInLineAttribute).toBool();
    // The toolkit's client does not say where a request stands (queued for one of its
    // connections, or a stream of HTTP/2 beside many others): one that has no answer yet while the
    // mirror sends other transfers their bytes waits its turn there.
    return !m_heardFromServer && bytesDone == 0 && mirrorBusy;
}

bool DownloadTaskSpecification::tooSlow(qint64 tickBytes)
{
    m_windowBytes += tickBytes - m_tickBytes[m_nextTick];
    m_tickBytes[m_nextTick] = tickBytes;
    m_nextTick = (m_nextTick + 1) % slowWindowTicks;
    if (m_nextTick == 0)
        m_windowFull = true;
    return m_windowFull && m_windowBytes < slowestRate * slowWindowTicks;
}

double DownloadTaskSpecification::attemptRate() const
{
    if (!m_rateClock.isValid() || m_rateClock.elapsed() < 1000)
        return 0;
    return bytesDone * 1000.0 / double(m_rateClock.elapsed());
}

bool DownloadTaskSpecification::moveToFasterMirror(double rate)
{
    if (!pinnedMirror.isEmpty() || expectedSize <= 0 || m_rateClock.elapsed() < kMoveAwayAfterMs)
        return false;
    double fastRate = 0;
    const QString faster = mirrors->fasterMirror(mirror.name, rate, kMoveAwayFactor, &fastRate);
    if (faster.isEmpty())
        return false;
    // Worth it only when the whole file from there ends well before the rest of it from here.
    const double remainingHere = double(expectedSize - bytesDone) / rate;
    const double wholeThere = double(expectedSize) / fastRate;
    if (remainingHere < 2 * wholeThere + 5)
        return false;
    const QString from = mirror.name;
    Q_EMIT message(
        QStringLiteral("File %1 comes from mirror %2 at %3 KiB/s, mirror %4 delivers %5 KiB/s: fetching "
                       "it there again")
            .arg(remoteFile, from, QString::number(rate / 1024, 'f', 1), faster,
                 QString::number(fastRate / 1024, 'f', 1)));
    // No charge: the mirror answered, only slowly. The partial file goes with the attempt.
    resetDownload();
    mirrors->movedAway(from);
    m_nextMirror = faster;
    m_retryTimer.start();
    return true;
}

bool DownloadTaskSpecification::errorRetry(QString reason)
{
    // Counted before the slot is given back; a mirror already removed is simply not found.
    mirrors->addMirrorError(mirror.name);
    resetDownload();
    m_lastFailure = reason;
    Q_EMIT message(reason);
    if (singleAttempt) {
        errorCancel();
        return true;
    }
    // Some replies (a local file) have failed before get() returns: started from here, every retry
    // would nest one call deeper, and a mirror with a large error allowance overflows the stack.
    m_retryTimer.start();
    return true;
}

void DownloadTaskSpecification::resetDownload()
{
    giveSlotBack();
    mirror.name.clear();
    stopWaitingForSlot();
    if (reply) {
        QNetworkReply* dropped = reply;
        reply = nullptr;
        disconnect(dropped, nullptr, this, nullptr);
        // The abort stops the data of a dropped attempt and makes the manager announce the end of
        // this transfer, which wakes tasks that wait for a slot (a reply that is merely deleted
        // ends silently). It is queued because the attempt is often dropped from inside one of
        // the reply's own signals, where the reply is still busy with the response.
        QMetaObject::invokeMethod(dropped, &QNetworkReply::abort, Qt::QueuedConnection);
        dropped->deleteLater();
    }
    idleTicks = 0;
    m_heardFromServer = false;
    if (file.isOpen()) {
        file.close();
        file.remove();
    }
    m_hash.reset();
    m_follower.reset();
    m_awaitingDigest = false;
    m_receivedMd5.clear();
    m_receivedSha256.clear();
    m_receivedFile = FileStamp();
    lastTickBytes = 0;
    m_tickBytes.fill(0);
    m_nextTick = 0;
    m_windowFull = false;
    m_windowBytes = 0;
    expectedSize = initialExpectedSize;
    bytesDone = 0;
    m_rateClock.invalidate();
    setProgress(0.0);
}

void DownloadTaskSpecification::onRequestFree()
{
    stopWaitingForSlot();
    // A queued wake-up can still arrive after the task was cancelled or reset.
    if (state == StateRunning && !reply)
        startDownload();
}

void DownloadTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    if (state != StateRunning)
        return;
    resetDownload();
    userCancel();
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification*)
{
    if (reply) {
        Q_EMIT message(QStringLiteral("Abort downloading %1").arg(remoteFile));
        resetDownload();
    } else {
        stopWaitingForSlot();
        // A transfer that was complete and waited for its digest ends too.
        m_follower.reset();
        m_awaitingDigest = false;
    }
    errorCancel();
}

QString DownloadTaskSpecification::localFileLostText(const QString& path)
{
    return QStringLiteral("File %1 was removed or replaced while it was downloaded").arg(path);
}

bool DownloadTaskSpecification::fileInPlace() const
{
    // The handle writes on into a file that was unlinked, or whose folder was; only the path
    // tells whether the bytes can still be found where the caller will look.
    struct stat written = {};
    struct stat named = {};
    if (::fstat(file.handle(), &written) != 0)
        return false;
    if (::lstat(QFile::encodeName(file.fileName()).constData(), &named) != 0)
        return false;
    return written.st_dev == named.st_dev && written.st_ino == named.st_ino;
}

void DownloadTaskSpecification::failLocally(const QString& reason)
{
    // Whoever hears error() may do anything before it returns, a sibling's cancellation may end
    // this task and the engine may release the whole tree: the attempt (slot, reply, partial file)
    // is dropped first, and after the emission the task ends only if it is still there and still
    // running.
    resetDownload();
    m_failedLocally = true;
    const QPointer<DownloadTaskSpecification> self(this);
    Q_EMIT error(reason);
    if (self && state == StateRunning)
        errorCancel();
}

QNetworkReply::NetworkError DownloadTaskSpecification::proxyFailureOf(QNetworkReply::NetworkError error) const
{
    if (isProxyFailure(error))
        return error;
    // A plain-http request through an HTTP proxy has one connection, to the proxy, which also
    // resolves the mirror's name: a refusal or an unknown host before any answer is the proxy's,
    // though the toolkit reports them as for the mirror. (Through CONNECT, for https, the proxy
    // relays the mirror's failures as these very errors, so they stay the mirror's.)
    if (m_heardFromServer || !manager || !reply || reply->url().scheme() != QLatin1String("http"))
        return QNetworkReply::NoError;
    const QNetworkProxy configured = manager->proxy();
    const QNetworkProxy proxy =
        configured.type() == QNetworkProxy::DefaultProxy ? QNetworkProxy::applicationProxy() : configured;
    if (proxy.type() != QNetworkProxy::HttpProxy)
        return QNetworkReply::NoError;
    if (error == QNetworkReply::ConnectionRefusedError)
        return QNetworkReply::ProxyConnectionRefusedError;
    if (error == QNetworkReply::HostNotFoundError)
        return QNetworkReply::ProxyNotFoundError;
    return QNetworkReply::NoError;
}

bool DownloadTaskSpecification::proxyInUse() const
{
    return manager && proxyName(manager->proxy()) != QString();
}

QString DownloadTaskSpecification::proxyName(const QNetworkProxy& configured)
{
    // The manager's own setting; DefaultProxy defers to the application's.
    const QNetworkProxy proxy =
        configured.type() == QNetworkProxy::DefaultProxy ? QNetworkProxy::applicationProxy() : configured;
    if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy
        || proxy.hostName().isEmpty())
        return QString();
    return proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
}

QString DownloadTaskSpecification::proxyFailureText(QNetworkReply::NetworkError error,
                                                    const QString& detail) const
{
    QString name = manager ? proxyName(manager->proxy()) : QString();
    if (name.isEmpty())
        name = QStringLiteral("(unknown)");
    switch (error) {
    case QNetworkReply::ProxyConnectionRefusedError:
        return QStringLiteral("Proxy %1 refused the connection").arg(name);
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("Proxy %1 requires authentication (407)").arg(name);
    case QNetworkReply::ProxyNotFoundError:
        return QStringLiteral("Proxy %1 was not found").arg(name);
    case QNetworkReply::ProxyTimeoutError:
        return QStringLiteral("Proxy %1 timed out").arg(name);
    case QNetworkReply::ProxyConnectionClosedError:
        return QStringLiteral("Proxy %1 closed the connection").arg(name);
    default:
        return QStringLiteral("Proxy %1 failed: %2").arg(name, detail);
    }
}

void DownloadTaskSpecification::giveSlotBack()
{
    if (!m_holdsSlot)
        return;
    m_holdsSlot = false;
    mirrors->releaseMirror(mirror.name, mirror.slot, m_slotBytes);
}

void DownloadTaskSpecification::stopWaitingForSlot()
{
    m_retryTimer.stop();
    mirrors->stopWaiting(this);
}
