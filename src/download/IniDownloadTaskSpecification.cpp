#include "IniDownloadTaskSpecification.h"

#include "CheckSignatureTaskSpecification.h"
#include "Configuration.h"
#include "DownloadTaskSpecification.h"
#include "IndexSignatureFile.h"
#include "Mirrors.h"
#include "ParallelTaskSpecification.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexCheckTaskSpecification.h"
#include "ReleaseIndexParser.h"

#include <QFileInfo>
#include <QSettings>

namespace {
constexpr qint32 maxCheckFailures = 1000;
constexpr double downloadWeight = 0.3333;

// QSettings turns an unquoted value with commas into a string list.
QString valueText(const QVariant& value)
{
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}
} // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* manager, Mirrors* mirrors,
                                                           Configuration* configuration, QObject* parent,
                                                           double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , manager(manager)
    , mirrors(mirrors)
    , configuration(configuration)
{
}

qint64 IniDownloadTaskSpecification::indexSizeLimit()
{
    return ReleaseIndexParser::kMaxBytes;
}

qint64 IniDownloadTaskSpecification::indexSignatureSizeLimit()
{
    return IndexSignatureFile::kMaxBytes;
}

QString IniDownloadTaskSpecification::iniMirror() const
{
    return m_iniDownload ? m_iniDownload->mirror.name : QString();
}

const DownloadTaskSpecification* IniDownloadTaskSpecification::patchIndexPrefetch() const
{
    return m_patchIndexPrefetch;
}

void IniDownloadTaskSpecification::execute()
{
    Q_EMIT message(QStringLiteral("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::reset()
{
    clearSubTasks();
    checkFailures = 0;
    TaskSpecification::reset();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString ini = configuration->clientType + QStringLiteral(".ini");
    const QString sig = ini + QStringLiteral(".sig");
    const QString localIni = configuration->tempDir + QLatin1Char('/') + ini;
    const QString localSig = configuration->tempDir + QLatin1Char('/') + sig;
    // Local copies are trusted to be worth a check only until one check has failed.
    const bool reuseLocal = checkFailures < 1;
    // With index keys, the ini and its signature make up half of the attempt, the index the other.
    const bool withIndex = !configuration->indexPublicKeys.isEmpty();
    const double share = withIndex ? 0.5 : 1.0;
    double checkWeight = share;

    m_iniDownload = nullptr;
    m_indexDownload = nullptr;
    m_indexSigDownload = nullptr;
    m_patchIndexPrefetch = nullptr;
    if (!reuseLocal || !QFileInfo::exists(localIni)) {
        m_iniDownload =
            new DownloadTaskSpecification(manager, mirrors, ini, localIni, -1, this, share * downloadWeight);
        m_iniDownload->sizeLimit = iniSizeLimit;
        addSubTask(m_iniDownload);
        checkWeight -= share * downloadWeight;
        // Connected after addSubTask(): the next sub-task's start is queued by then and runs after.
        connect(m_iniDownload, &TaskSpecification::finished, this, &IniDownloadTaskSpecification::onIniFetched);
    }
    // What follows a fetched ini from its mirror goes there at once, side by side, instead of each
    // waiting for the one before: a round trip each on a distant link. The largest first, so that
    // it takes the connection the ini came on, and the small signatures the new ones.
    ParallelTaskSpecification* beside = nullptr;
    // The group is made with its first member, so that an attempt that fetches only the ini has none.
    auto followers = [&]() -> ComposedTaskSpecification* {
        if (!m_iniDownload)
            return this;
        if (!beside) {
            beside = new ParallelTaskSpecification(3, 0.0, this);
            addSubTask(beside);
        }
        return beside;
    };
    const QString localIndex =
        configuration->tempDir + QLatin1Char('/') + ReleaseIndex::fileName(configuration->clientType);
    if (withIndex && m_iniDownload)
        addIndexSubtasks(reuseLocal, 1.0 - share, followers);
    if (!withIndex && prefetchPatchIndex && m_iniDownload && (!reuseLocal || !QFileInfo::exists(localIndex))) {
        // Read by the patch list's stage once the ini is verified; it weighs in there.
        m_patchIndexPrefetch = new DownloadTaskSpecification(
            manager, mirrors, ReleaseIndex::fileName(configuration->clientType), localIndex, -1, followers(), 0.0);
        m_patchIndexPrefetch->sizeLimit = indexSizeLimit();
        m_patchIndexPrefetch->missingIsAnswer = true;
        m_patchIndexPrefetch->answerEndsFinished = true;
        followers()->addSubTask(m_patchIndexPrefetch);
    }
    if (!reuseLocal || !QFileInfo::exists(localSig)) {
        ComposedTaskSpecification* owner = followers();
        auto* sigDownload = new DownloadTaskSpecification(manager, mirrors, sig, localSig, -1, owner,
                                                          share * downloadWeight);
        sigDownload->sizeLimit = sigSizeLimit;
        sigDownload->preferMirrorOf = m_iniDownload;
        owner->addSubTask(sigDownload);
        checkWeight -= share * downloadWeight;
    }
    auto* check = new CheckSignatureTaskSpecification(localIni, QString(), false, this, checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);
    if (withIndex && !m_iniDownload)
        addIndexSubtasks(reuseLocal, 1.0 - share, [this] { return this; });
    if (withIndex)
        addIndexCheck();
    if (beside) {
        // The group weighs what its transfers weigh; each keeps its share inside it.
        double weight = 0.0;
        for (const TaskSpecification* transfer : std::as_const(beside->subTasks))
            weight += transfer->parentProgressRange;
        for (TaskSpecification* transfer : std::as_const(beside->subTasks))
            transfer->setParentProgressRange(weight > 0.0 ? transfer->parentProgressRange / weight : 0.0);
        beside->setParentProgressRange(weight);
    }

    state = StateRunning;
    executeSubTasks();
}

void IniDownloadTaskSpecification::addIndexSubtasks(bool reuseLocal, double weight,
                                                    const std::function<ComposedTaskSpecification*()>& owner)
{
    const QString index = ReleaseIndex::fileName(configuration->clientType);
    const QString sig = ReleaseIndex::signatureFileName(configuration->clientType);
    const QString localIndex = configuration->tempDir + QLatin1Char('/') + index;
    const QString localSig = configuration->tempDir + QLatin1Char('/') + sig;
    m_indexCheckWeight = weight;
    // The mirror they must come from is known once the ini has come (onIniFetched).
    if (!reuseLocal || !QFileInfo::exists(localIndex)) {
        m_indexDownload = new DownloadTaskSpecification(manager, mirrors, index, localIndex, -1, owner(),
                                                        weight * downloadWeight);
        m_indexDownload->sizeLimit = indexSizeLimit();
        owner()->addSubTask(m_indexDownload);
        m_indexCheckWeight -= weight * downloadWeight;
    }
    if (!reuseLocal || !QFileInfo::exists(localSig)) {
        m_indexSigDownload =
            new DownloadTaskSpecification(manager, mirrors, sig, localSig, -1, owner(), weight * downloadWeight);
        m_indexSigDownload->sizeLimit = indexSignatureSizeLimit();
        owner()->addSubTask(m_indexSigDownload);
        m_indexCheckWeight -= weight * downloadWeight;
    }
}

void IniDownloadTaskSpecification::addIndexCheck()
{
    const QString localIni =
        configuration->tempDir + QLatin1Char('/') + configuration->clientType + QStringLiteral(".ini");
    const QString localIndex =
        configuration->tempDir + QLatin1Char('/') + ReleaseIndex::fileName(configuration->clientType);
    const QString localSig =
        configuration->tempDir + QLatin1Char('/') + ReleaseIndex::signatureFileName(configuration->clientType);
    auto* check = new ReleaseIndexCheckTaskSpecification(
        localIni, localIndex, localSig, configuration->indexPublicKeys, configuration->clientType,
        configuration->clientVersion, this, m_indexCheckWeight);
    connect(check, &ReleaseIndexCheckTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onIndexCheckDone);
    addSubTask(check);
}

void IniDownloadTaskSpecification::onIniFetched()
{
    // The index is fetched from the mirror that served this ini, and from no other: a mirror
    // holds one release under a path, and an index from elsewhere would say nothing about it.
    // An ini left by an earlier run has no mirror; its index may come from any.
    const QString served = m_iniDownload ? m_iniDownload->mirror.name : QString();
    for (DownloadTaskSpecification* transfer :
         {m_indexDownload.data(), m_indexSigDownload.data(), m_patchIndexPrefetch.data()}) {
        if (transfer)
            transfer->pinnedMirror = served;
    }
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*)
{
    if (pass && isRequestedRelease())
        return;
    checkFailed();
}

void IniDownloadTaskSpecification::onIndexCheckDone(bool pass, ReleaseIndexCheckTaskSpecification* check)
{
    if (pass && trustedIndex) {
        *trustedIndex = check->index();
        Q_EMIT message(QStringLiteral("Release index verified (key %1)").arg(check->keyIdText()));
        return;
    }
    refuseIndex(pass ? QStringLiteral("no place for a trusted index") : check->reason());
    checkFailed();
}

void IniDownloadTaskSpecification::refuseIndex(const QString& reason)
{
    // The mirror the index came from; the ini's when the index was left by an earlier run.
    QString mirror;
    for (DownloadTaskSpecification* transfer : {m_indexDownload.data(), m_iniDownload.data()}) {
        if (transfer && !transfer->mirror.name.isEmpty()) {
            mirror = transfer->mirror.name;
            break;
        }
        if (transfer && !transfer->pinnedMirror.isEmpty()) {
            mirror = transfer->pinnedMirror;
            break;
        }
    }
    if (mirror.isEmpty()) {
        Q_EMIT message(QStringLiteral("Release index %1 refused: %2")
                           .arg(configuration->tempDir + QLatin1Char('/')
                                    + ReleaseIndex::fileName(configuration->clientType),
                                reason));
        return;
    }
    Q_EMIT message(QStringLiteral("Release index on mirror %1 refused: %2").arg(mirror, reason));
    // It would only serve the same again.
    mirrors->removeMirror(mirror);
}

void IniDownloadTaskSpecification::subtasksDone()
{
    if (getStateFromSubTasks() == StateErrorCanceled && !isUserCanceled) {
        for (DownloadTaskSpecification* transfer : {m_indexDownload.data(), m_indexSigDownload.data()}) {
            if (transfer && transfer->pinnedMirrorLost()) {
                const QString failure = transfer->lastFailure();
                refuseIndex(QStringLiteral("%1 could not be fetched from it (%2)")
                                .arg(transfer->remoteFile,
                                     failure.isEmpty() ? QStringLiteral("the mirror was dropped") : failure));
                checkFailed();
                return;
            }
        }
    }
    ComposedTaskSpecification::subtasksDone();
}

bool IniDownloadTaskSpecification::isRequestedRelease()
{
    const QString localIni =
        configuration->tempDir + QLatin1Char('/') + configuration->clientType + QStringLiteral(".ini");
    // Keys above the first section; QSettings files them under "General". Read only once the
    // signature holds, so they are the maker's.
    const QSettings ini(localIni, QSettings::IniFormat);
    const bool hasType = ini.contains(QStringLiteral("type"));
    const bool hasVersion = ini.contains(QStringLiteral("version"));
    if (!hasType && !hasVersion)
        return true;
    const QString type = valueText(ini.value(QStringLiteral("type")));
    const QString version = valueText(ini.value(QStringLiteral("version")));
    bool numeric = false;
    const int number = version.trimmed().toInt(&numeric);
    if (type == configuration->clientType && numeric && number == configuration->clientVersion)
        return true;

    const QString named = QStringLiteral("%1 version %2, not %3 version %4")
                              .arg(hasType ? type : QStringLiteral("(no type)"),
                                   hasVersion ? version : QStringLiteral("(none)"), configuration->clientType,
                                   QString::number(configuration->clientVersion));
    if (!m_iniDownload) {
        Q_EMIT message(QStringLiteral("Product ini %1 is for %2").arg(localIni, named));
        return false;
    }
    const QString mirror = m_iniDownload->mirror.name;
    Q_EMIT message(QStringLiteral("Product ini on mirror %1 is for %2").arg(mirror, named));
    mirrors->removeMirror(mirror);
    return false;
}

void IniDownloadTaskSpecification::checkFailed()
{
    ++checkFailures;
    if (checkFailures > maxCheckFailures) {
        Q_EMIT message(QStringLiteral("Could not verify the product ini file. Aborting"));
        // The failed check still finishes; disconnected, its end no longer reaches this task.
        clearSubTasks();
        errorCancel();
        return;
    }
    if (isUserCanceled) {
        // A retry would forget the request (reset clears it) and the finishing check would pass
        // the unverified ini off as a success.
        clearSubTasks();
        userCancel();
        return;
    }
    Q_EMIT message(QStringLiteral("Could not verify the product ini file. Retrying"));
    const qint32 failures = checkFailures;
    reset();
    checkFailures = failures;
    makeSubtasksAndStart();
}
