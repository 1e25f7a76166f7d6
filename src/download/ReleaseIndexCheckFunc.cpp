/*
 * Checks a release index against its signatures and the product ini: run() reads the three files
 * under size caps, builds public keys from the configured key bytes and lets TrustedIndex::load()
 * verify and parse, leaving the verdict and the index in the shared Outcome.
 */
#include "ReleaseIndexCheckFunc.h"

#include "CappedFile.h"
#include "IndexSignatureFile.h"
#include "IniDownloadTaskSpecification.h"
#include "ReleaseIndexParser.h"
#include "TrustedIndex.h"

#include <QFile>
#include <QFileInfo>

#include <utility>

ReleaseIndexCheckFunc::ReleaseIndexCheckFunc(const QString& iniPath, const QString& indexPath,
                                             const QString& signaturePath, const QList<QByteArray>& keys,
                                             const QString& clientType, int version,
                                             std::shared_ptr<Outcome> outcome)
    : m_iniPath(iniPath)
    , m_indexPath(indexPath)
    , m_signaturePath(signaturePath)
    , m_keys(keys)
    , m_clientType(clientType)
    , m_version(version)
    , m_outcome(std::move(outcome))
{
}

bool ReleaseIndexCheckFunc::run()
{
    IndexVerifier::Result& result = m_outcome->result;
    // The result is reset first, so an outcome reused from an earlier run holds no stale verdict;
    // a failed read returns false with the reason CappedFile::read() wrote.
    result = IndexVerifier::Result();
    QByteArray ini;
    QByteArray index;
    QByteArray signatures;
    // The transfers capped them already; files left by an earlier run were never capped.
    if (!CappedFile::read(m_iniPath, IniDownloadTaskSpecification::iniSizeLimit, ini, &result.reason)
        || !CappedFile::read(m_indexPath, ReleaseIndexParser::kMaxBytes, index, &result.reason)
        || !CappedFile::read(m_signaturePath, IndexSignatureFile::kMaxBytes, signatures, &result.reason))
        return false;
    QList<IndexPublicKey> trusted;
    for (const QByteArray& key : m_keys)
        trusted.append(IndexPublicKey::fromBytes(key));
    // Its ok field is the value run() returns.
    result = TrustedIndex::load(IndexVerifier(trusted), index, signatures, ini, m_clientType, m_version,
                                m_outcome->index);
    return result.ok;
}
