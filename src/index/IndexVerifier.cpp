/*
 * Verifies a release index against the trusted public keys. The constructor keeps only valid keys.
 * verify caps the index size and parses the signature file, then tries each listed signature
 * against every trusted key with the same id and stops at the first that verifies. When none does,
 * the reason distinguishes a trusted key whose signature failed from an index signed only by
 * untrusted keys.
 */
#include "IndexVerifier.h"

#include "IndexSignatureFile.h"
#include "ReleaseIndexParser.h"
#include "Sodium.h"

#include <QStringList>

namespace {
QString idList(const QList<QByteArray>& ids)
{
    QStringList texts;
    for (const QByteArray& id : ids)
        texts << QString::fromLatin1(id.toHex());
    // An empty list prints as "none", for example when the signature file has only other-algorithm
    // lines.
    return texts.isEmpty() ? QStringLiteral("none") : texts.join(QStringLiteral(", "));
}
} // namespace

IndexVerifier::IndexVerifier(const QList<IndexPublicKey>& trusted)
{
    for (const IndexPublicKey& key : trusted) {
        // Invalid keys are dropped here; a list made up only of invalid keys makes every verify
        // fail with the no-key reason.
        if (key.isValid())
            m_trusted.append(key);
    }
}

IndexVerifier::Result IndexVerifier::verify(QByteArrayView index, QByteArrayView signatureFile) const
{
    Result result;
    if (m_trusted.isEmpty()) {
        result.reason = QStringLiteral("no trusted index key to check the release index with");
        return result;
    }
    // The signature file's own size cap is enforced inside IndexSignatureFile::parse.
    if (index.size() > ReleaseIndexParser::kMaxBytes) {
        result.reason = QStringLiteral("the release index has %1 bytes, more than the %2 allowed")
                            .arg(index.size())
                            .arg(ReleaseIndexParser::kMaxBytes);
        return result;
    }
    IndexSignatureFile signatures;
    if (!IndexSignatureFile::parse(signatureFile, signatures, &result.reason))
        return result;

    QList<QByteArray> signers;
    QList<QByteArray> failedTrusted;
    for (const IndexSignatureFile::Signature& signature : signatures.signatures()) {
        signers.append(signature.keyId);
        // Key ids are short: two trusted keys may share one, so every key with the id is tried.
        bool trustedId = false;
        for (const IndexPublicKey& key : m_trusted) {
            if (key.keyId() != signature.keyId)
                continue;
            trustedId = true;
            // The signature is checked over the exact index bytes. The first success returns at
            // once, with any earlier reason cleared.
            if (Sodium::verifyDetached(index, signature.signature, key.bytes())) {
                result.ok = true;
                result.keyId = key.keyId();
                result.reason.clear();
                return result;
            }
        }
        // Only ids that match a trusted key, and whose signatures failed against every such key,
        // are collected here.
        if (trustedId)
            failedTrusted.append(signature.keyId);
    }
    QList<QByteArray> trustedIds;
    for (const IndexPublicKey& key : m_trusted)
        trustedIds.append(key.keyId());
    // A failed signature by a trusted key is reported ahead of the "not signed" case, because it
    // points to altered bytes rather than to a missing key.
    if (!failedTrusted.isEmpty())
        result.reason =
            QStringLiteral("the release index's signature by key %1 does not verify: the index or "
                           "its signature was altered")
                .arg(idList(failedTrusted));
    else
        result.reason = QStringLiteral("the release index is not signed by a trusted key (signed by: %1; "
                                       "trusted: %2)")
                            .arg(idList(signers), idList(trustedIds));
    return result;
}
