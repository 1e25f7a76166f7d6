#include "PatchListLoadFunc.h"

#include "CappedFile.h"
#include "IndexBinding.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"


namespace {
// An ini is checked before this runs and is at most a few MiB; the cap only keeps a file that
// grew meanwhile from being read whole.
constexpr qint64 kMaxIniBytes = 64 * 1024 * 1024;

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
    if (!CappedFile::read(m_iniPath, kMaxIniBytes, ini, &m_outcome->reason)
        || !CappedFile::read(m_indexPath, ReleaseIndexParser::kMaxBytes, text, &m_outcome->reason))
        return false;
    ReleaseIndex index;
    if (!ReleaseIndexParser::parse(text, index, &m_outcome->reason))
        return false;
    m_outcome->reason = IndexBinding::problem(index, ini, m_clientType, m_version);
    if (!m_outcome->reason.isEmpty())
        return false;
    return PatchList::fromIndex(index, m_outcome->list, &m_outcome->reason);
}
