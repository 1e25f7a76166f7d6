/*
 * Keeps the pool of download mirrors and hands out requests on them: initDefault() or initAlpha()
 * fill the entries, getRandomMirror() and takeMirror() take a request through take(), and
 * releaseMirror() gives it back. For each entry, slotRequests and slotBytes count the requests and
 * expected bytes on each use slot, and inUse counts busy slots; freeSlot() and freeRequests() read
 * these counts to decide what may still be taken. Anything that may free capacity (a release,
 * earned credit, a removal) calls wakeLater(), which defers wakeWaiters() to the event loop. The
 * per-name hashes for delivery, rates, answers and moves are kept apart from the entries, so
 * removing a mirror leaves them as they were.
 */
#include "Mirrors.h"

#include "RandomGenerator.h"

#include <algorithm>

#include <QSettings>

namespace {
// Used when a mirror's group has no usable positive "retries" value.
constexpr qint32 defaultRetries = 2;
constexpr qint32 alphaRetries = 4;
// HTTP and HTTPS mirrors get three use slots; other schemes keep the maxUse that FTPSiteAccessData
// starts with.
constexpr qint32 httpUseSlots = 3;

QString versionDirectory(QString baseUrl, int version)
{
    if (!baseUrl.endsWith(QLatin1Char('/')))
        baseUrl += QLatin1Char('/');
    return baseUrl + QString::number(version);
}
} // namespace

Mirrors::Mirrors(QObject* parent, RandomGenerator* random)
    : QObject(parent)
    , m_random(random)
{
}

// Only names are read here; each name is also the group that setDefaults() reads for its URL and
// retries.
bool Mirrors::initDefault(QString iniFile, int version)
{
    QSettings settings(iniFile, QSettings::IniFormat);
    // The array's size is a number in the file, not a count of its entries: unchecked, a size of
    // two billion would make the pool ask for two billion entries at once.
    const int listed = settings.beginReadArray(QStringLiteral("mirrors"));
    const int count = qMin(listed, MaxMirrors);
    if (listed > MaxMirrors)
        Q_EMIT message(
            tr("mirrors.ini lists %1 mirrors; only the first %2 are used").arg(listed).arg(MaxMirrors));
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        FTPSiteAccessData entry;
        // Duplicate names give two entries, but every name-based call reaches only the first of
        // them.
        entry.name = settings.value(QStringLiteral("mirror")).toString();
        mirrors.append(entry);
    }
    settings.endArray();
    // Runs after endArray(), so each mirror's group is looked up at the top level of the file.
    setDefaults(settings, version);
    return true;
}

bool Mirrors::initAlpha(QString updateIniFile, int version)
{
    QSettings settings(updateIniFile, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Channel"));
    const QString url = settings.value(QStringLiteral("alpha")).toString();
    settings.endGroup();
    if (url.isEmpty()) {
        Q_EMIT fatalError(QStringLiteral("Alpha parameter in channel section in update ini file not found"));
        return false;
    }
    FTPSiteAccessData entry;
    entry.name = QStringLiteral("Alpha Channel");
    entry.url = versionDirectory(url, version);
    // The alpha entry keeps its default maxUse and gets more retries than an ordinary mirror.
    entry.retries = alphaRetries;
    // The one alpha mirror keeps a single use slot whatever its scheme.
    mirrors.append(entry);
    return true;
}

void Mirrors::setDefaults(QSettings& settings, int version)
{
    for (FTPSiteAccessData& entry : mirrors) {
        settings.beginGroup(entry.name);
        const QString url = settings.value(QStringLiteral("url")).toString();
        if (url.left(7).toUpper() == QLatin1String("HTTP://")
            || url.left(8).toUpper() == QLatin1String("HTTPS://"))
            entry.maxUse = httpUseSlots;
        entry.url = versionDirectory(url, version);
        // Read unsigned, judged signed: "-3" and "4294967293" both end up as the default.
        bool ok = false;
        const auto retries =
            qint32(settings.value(QStringLiteral("retries"), uint(defaultRetries)).toUInt(&ok));
        entry.retries = ok && retries > 0 ? retries : defaultRetries;
        settings.endGroup();
    }
}

// Weighted draw: with A able to take 3 requests and B 1, free is 4 and r falls in 0..3; r of 0, 1
// or 2 goes below zero on A, and r of 3 reaches 0 on A and then -1 on B.
int Mirrors::getRandomMirror(FTPSiteAccessData& mirror, qint64 bytes)
{
    if (mirrors.isEmpty()) {
        if (!noMirrorsReported) {
            Q_EMIT message(tr("There are no (more) known working mirrors available"));
            noMirrorsReported = true;
        }
        return 1;
    }
    // Counted once: a pool of many mirrors must not cost the square of their number per request.
    const int slotsUsed = slotsInUse();
    qint64 free = 0;
    for (const FTPSiteAccessData& entry : std::as_const(mirrors))
        free += freeRequests(entry, bytes, slotsUsed);
    // Mirrors exist but none can take a request of this size now.
    if (free <= 0)
        return 2;

    RandomGenerator& random = m_random ? *m_random : RandomGenerator::program();
    // The modulus is capped at the 32-bit range so the quint32 cast cannot wrap it to a small or
    // zero value.
    auto r = qint64(random.next() % quint32(qMin<qint64>(free, std::numeric_limits<quint32>::max())));
    for (FTPSiteAccessData& entry : mirrors) {
        r -= freeRequests(entry, bytes, slotsUsed);
        if (r < 0) {
            take(entry, bytes, mirror, slotsUsed);
            return 0;
        }
    }
    return 1;
}

// Same checks as getRandomMirror() for one named entry, with the pool-wide slot count taken once.
int Mirrors::takeMirror(const QString& name, FTPSiteAccessData& mirror, qint64 bytes)
{
    const int index = getMirrorIndex(name);
    if (index < 0)
        return 1;
    FTPSiteAccessData& entry = mirrors[index];
    const int slotsUsed = slotsInUse();
    if (freeRequests(entry, bytes, slotsUsed) <= 0)
        return 2;
    take(entry, bytes, mirror, slotsUsed);
    return 0;
}

// Capacity is the usable slots plus the earned credit when pipelining: 3 slots and credit 4 allow
// 7; with slotRequests {2,1,0} and inUse 2 that is 3 in flight, leaving 4.
int Mirrors::freeRequests(const FTPSiteAccessData& entry, qint64 bytes, int slotsUsed) const
{
    // Nothing is counted unless freeSlot() finds a place, so the weights in getRandomMirror()
    // never point at an entry that take() cannot serve.
    if (freeSlot(entry, bytes, slotsUsed) < 0)
        return 0;
    const int capacity = usableSlots(entry) + (entry.pipelining ? entry.requestCredit : 0);
    int inFlight = 0;
    int busy = 0;
    for (const qint32 requests : entry.slotRequests) {
        inFlight += requests;
        busy += requests > 0 ? 1 : 0;
    }
    // Slots marked taken from outside the bookkeeping carry one request each.
    inFlight += qMax(0, entry.inUse - busy);
    return qMax(0, capacity - inFlight);
}

int Mirrors::freeSlot(const FTPSiteAccessData& entry, qint64 bytes, int slotsUsed) const
{
    // A connection of its own beats waiting in line on another.
    if (entry.inUse < entry.maxUse && slotsUsed < m_slotLimit) {
        // value() returns 0 past the vector's end, so slots not yet allocated count as idle.
        for (int slot = 0; slot < entry.maxUse; ++slot) {
            if (entry.slotRequests.value(slot) == 0)
                return slot;
        }
    }
    // Joining a busy slot needs pipelining, earned credit and a known size.
    if (!entry.pipelining || entry.requestCredit <= 0 || bytes < 0)
        return -1;
    int best = -1;
    for (int slot = 0; slot < entry.slotRequests.size(); ++slot) {
        const qint32 requests = entry.slotRequests.at(slot);
        const qint64 ahead = entry.slotBytes.value(slot);
        // Skips idle slots (handled above), full slots and slots with too many bytes ahead; among
        // the rest the one with the fewest bytes ahead wins.
        if (requests == 0 || requests >= kMaxRequestsPerSlot || ahead >= kQueuedBytesLimit)
            continue;
        if (best < 0 || ahead < entry.slotBytes.at(best))
            best = slot;
    }
    return best;
}

int Mirrors::usableSlots(const FTPSiteAccessData& entry) const
{
    // At least one slot, even when maxUse is 0.
    return qMax(1, qMin(entry.maxUse, m_slotLimit));
}

int Mirrors::slotsInUse() const
{
    int used = 0;
    for (const FTPSiteAccessData& entry : mirrors)
        used += entry.inUse;
    return used;
}

void Mirrors::take(FTPSiteAccessData& entry, qint64 bytes, FTPSiteAccessData& mirror, int slotsUsed)
{
    const int slot = freeSlot(entry, bytes, slotsUsed);
    // Vectors grow lazily to maxUse before the slot is indexed.
    if (entry.slotRequests.size() < entry.maxUse) {
        entry.slotRequests.resize(entry.maxUse);
        entry.slotBytes.resize(entry.maxUse);
    }
    // inUse counts busy slots, so it rises only when an idle slot is first taken.
    if (entry.slotRequests.at(slot) == 0)
        ++entry.inUse;
    ++entry.slotRequests[slot];
    // Unknown sizes count as the whole limit: nothing is queued behind them.
    entry.slotBytes[slot] += bytes >= 0 ? qMin(bytes, kQueuedBytesLimit) : kQueuedBytesLimit;
    // The caller gets a copy; later changes to the pool do not reach it.
    mirror = entry;
    mirror.slot = slot;
}

void Mirrors::releaseMirror(const QString& name, int slot, qint64 bytes)
{
    const int index = getMirrorIndex(name);
    if (index < 0)
        return;
    FTPSiteAccessData& entry = mirrors[index];
    // With slot -1 the last slot carrying exactly one request is freed, and its recorded bytes are
    // given back as they were taken.
    if (slot < 0) {
        // A whole slot: the last busy one, or one taken from outside the bookkeeping.
        for (int i = entry.slotRequests.size() - 1; i >= 0 && slot < 0; --i) {
            if (entry.slotRequests.at(i) == 1)
                slot = i;
        }
        // No such slot: the slot was marked taken outside the per-slot counts, so only inUse
        // drops.
        if (slot < 0) {
            entry.inUse = qMax(0, entry.inUse - 1);
            wakeLater();
            return;
        }
        // A slot at the byte limit was taken with an unknown size, so -1 makes the subtraction
        // below remove the whole limit.
        bytes = entry.slotBytes.at(slot) >= kQueuedBytesLimit ? -1 : entry.slotBytes.at(slot);
    }
    // Releases for slots that no longer carry a request are ignored.
    if (slot >= entry.slotRequests.size() || entry.slotRequests.at(slot) <= 0)
        return;
    // Subtracts exactly what take() added for the same size, never going below 0.
    entry.slotBytes[slot] = qMax<qint64>(
        0, entry.slotBytes.at(slot) - (bytes >= 0 ? qMin(bytes, kQueuedBytesLimit) : kQueuedBytesLimit));
    // The last request on a slot clears its bytes and frees the slot.
    if (--entry.slotRequests[slot] == 0) {
        entry.slotBytes[slot] = 0;
        entry.inUse = qMax(0, entry.inUse - 1);
    }
    wakeLater();
}

void Mirrors::addMirrorError(const QString& name)
{
    const int index = getMirrorIndex(name);
    if (index < 0)
        return;
    FTPSiteAccessData& entry = mirrors[index];
    ++entry.errors;
    // Back to the start: the mirror earns its depth again.
    entry.requestCredit = 0;
    // With retries 2 the mirror survives two errors and leaves on the third.
    if (entry.errors <= entry.retries)
        return;
    Q_EMIT message(tr("Mirror %1 failed too many times, removing").arg(entry.name));
    mirrors.remove(index);
    wakeLater();
}

FTPSiteAccessData* Mirrors::entryNamed(const QString& name)
{
    const int index = getMirrorIndex(name);
    return index < 0 ? nullptr : &mirrors[index];
}

void Mirrors::noteGoodAnswer(const QString& name)
{
    FTPSiteAccessData* entry = entryNamed(name);
    if (!entry || !entry->pipelining)
        return;
    // The credit stops at usableSlots × 31, so with credit full the capacity in freeRequests()
    // reaches 32 requests per slot.
    const int most = usableSlots(*entry) * (kMaxRequestsPerSlot - 1);
    if (entry->requestCredit < most) {
        entry->requestCredit = qMin(most, entry->requestCredit + kCreditPerGoodAnswer);
        wakeLater();
    }
}

void Mirrors::stopPipelining(const QString& name)
{
    FTPSiteAccessData* entry = entryNamed(name);
    // Returning when pipelining is already off keeps the message to the first call.
    if (!entry || !entry->pipelining)
        return;
    entry->pipelining = false;
    entry->requestCredit = 0;
    Q_EMIT message(tr("Mirror %1 does not answer requests sent in a row; asking it one at a time").arg(name));
}

void Mirrors::setSlotLimit(int limit)
{
    // Limits below 1 become 1.
    m_slotLimit = qMax(1, limit);
}

void Mirrors::noteDelivery(const QString& name, qint64 bytes)
{
    m_delivered[name] += bytes;
}

void Mirrors::noteAnswerBegun(const QString& name, qint64 request)
{
    // operator[] inserts 0 for a new name, so the first answer always raises it.
    qint64& newest = m_newestAnswered[name];
    newest = std::max(newest, request);
}

qint64 Mirrors::bytesDelivered(const QString& name) const
{
    return m_delivered.value(name);
}

int Mirrors::requestsInFlight(const QString& name) const
{
    for (const FTPSiteAccessData& entry : mirrors) {
        if (entry.name != name)
            continue;
        int requests = 0;
        int busy = 0;
        for (const qint32 n : entry.slotRequests) {
            requests += n;
            busy += n > 0 ? 1 : 0;
        }
        // Counted the same way as in freeRequests().
        return requests + qMax(0, entry.inUse - busy);
    }
    return 0;
}

void Mirrors::waitForRequest(QObject* waiter, std::function<void()> wake)
{
    // Dropping an earlier wait first leaves each waiter at most one entry in the line.
    stopWaiting(waiter);
    m_waiters.append({waiter, std::move(wake)});
}

void Mirrors::stopWaiting(QObject* waiter)
{
    // Also drops waiters whose objects were destroyed, as their QPointer is then null.
    m_waiters.removeIf([waiter](const Waiter& entry) { return entry.object == waiter || !entry.object; });
}

void Mirrors::wakeLater()
{
    // Several releases before the event loop runs schedule only one round.
    if (m_wakeQueued || m_waiters.isEmpty())
        return;
    m_wakeQueued = true;
    // Never from inside the call that gave the request back: the caller is still busy with it.
    QMetaObject::invokeMethod(this, &Mirrors::wakeWaiters, Qt::QueuedConnection);
}

void Mirrors::wakeWaiters()
{
    m_wakeQueued = false;
    // In the order the waits began, as long as anything may be free: a waiter that finds nothing
    // waits anew, at the end of the line, and is not woken twice in one round. An empty pool
    // wakes everyone, to hear that it is empty.
    for (qsizetype round = m_waiters.size(); round > 0 && !m_waiters.isEmpty(); --round) {
        const int slotsUsed = slotsInUse();
        qint64 free = 0;
        for (const FTPSiteAccessData& entry : std::as_const(mirrors))
            free += freeRequests(entry, 0, slotsUsed);
        // Size 0 is passed so that pipelined slots with room count as free.
        if (free <= 0 && !mirrors.isEmpty())
            return;
        const Waiter waiter = m_waiters.takeFirst();
        if (waiter.object)
            waiter.wake();
    }
}

void Mirrors::removeMirror(const QString& name)
{
    const int index = getMirrorIndex(name);
    if (index < 0)
        return;
    mirrors.remove(index);
    wakeLater();
}

int Mirrors::getMirrorIndex(const QString& name)
{
    for (int i = 0; i < mirrors.size(); ++i) {
        if (mirrors.at(i).name == name)
            return i;
    }
    return -1;
}

void Mirrors::calcUseStats(int& slots, int& used)
{
    slots = 0;
    used = 0;
    for (const FTPSiteAccessData& entry : mirrors) {
        slots += entry.maxUse;
        used += entry.inUse;
    }
}

// Each new sample weighs half: 100 then 50 gives 75, and a further 50 gives 62.5.
void Mirrors::noteTransferRate(const QString& name, double bytesPerSecond)
{
    // A running mean that follows the mirror as it is now: a link that slows down shows within a
    // few samples.
    Rate& rate = m_rates[name];
    rate.bytesPerSecond = rate.samples == 0 ? bytesPerSecond : 0.5 * (rate.bytesPerSecond + bytesPerSecond);
    ++rate.samples;
}

QString Mirrors::fasterMirror(const QString& exclude, double bytesPerSecond, double factor,
                              double* rate) const
{
    QString best;
    // The threshold rises to each better rate: factor 2 at 1000 B/s needs more than 2000, and a
    // mirror at 3000 then sets the bar for the rest.
    double bestRate = factor * bytesPerSecond;
    for (const FTPSiteAccessData& entry : mirrors) {
        const auto it = m_rates.constFind(entry.name);
        // One quick file says little: a mirror is judged faster on a few transfers.
        if (entry.name == exclude || entry.inUse >= entry.maxUse || it == m_rates.constEnd()
            || it->samples < 3)
            continue;
        if (it->bytesPerSecond > bestRate) {
            best = entry.name;
            bestRate = it->bytesPerSecond;
        }
    }
    if (!best.isEmpty() && rate)
        *rate = bestRate;
    return best;
}

bool Mirrors::movedAway(const QString& name)
{
    // The count rises even for a name no longer in the pool; calls 1 and 2 return false, and call
    // 3 removes the mirror if it is still there.
    if (++m_movesAway[name] < kMaxMovesAway || getMirrorIndex(name) < 0)
        return false;
    Q_EMIT message(tr("Mirror %1 is too slow; asking it for nothing more in this run").arg(name));
    removeMirror(name);
    return true;
}
