#include "PatchListLoadFunc.h"

#include "IndexBinding.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"

#include <QFile>
#include <QFileInfo>

namespace {
// An ini is checked before this runs and is at most a few MiB; the cap only keeps a file that
// grew meanwhile from being read whole.
constexpr qint64 kMaxIniBytes = 64 * 1024 * 1024;

bool readCapped(const QString& path, qint64 limit, QByteArray& bytes, QString* reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("cannot read %1: %2").arg(QFileInfo(path).fileName(), file.errorString());
        return false;
    }
    bytes = file.read(limit + 1);
    if (bytes.size() > limit) {
        *reason = QStringLiteral("%1 has more than %2 bytes").arg(QFileInfo(path).fileName()).arg(limit);
        return false;
    }
    return true;
}
} // namespace

PatchListLoadFunc::PatchListLoadFunc(const QString& iniPath, const QString& indexPath,
                                     const QString& clientType, int version, std::shared_ptr<Outcome> outcome)
    : m_iniPath(iniPath)
    , m_indexPath(indexPath)
    , m_clientType(clientType)
    , m_version(version)
    , m_outcome(std::move(outcome))
{
}

bool PatchListLoadFunc::run()
{
    QByteArray ini;
    QByteArray text;
    if (!readCapped(m_iniPath, kMaxIniBytes, ini, &m_outcome->reason)
        || !readCapped(m_indexPath, ReleaseIndexParser::kMaxBytes, text, &m_outcome->reason))
        return false;
    ReleaseIndex index;
    if (!ReleaseIndexParser::parse(text, index, &m_outcome->reason))
        return false;
    m_outcome->reason = IndexBinding::problem(index, ini, m_clientType, m_version);
    if (!m_outcome->reason.isEmpty())
        return false;
    return PatchList::fromIndex(index, m_outcome->list, &m_outcome->reason);
}
