#pragma once

#include "IndexPublicKey.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

/// Checks the signatures of a release index against a set of trusted public keys: the index is
/// authentic when any one signature in its signature file is a valid Ed25519 signature of its
/// exact bytes by one of the trusted keys. Carrying several keys is how a key is rotated: an
/// updater that trusts the old and the new key accepts an index signed by either, and an index
/// signed by both is accepted by updaters that trust either.
///
/// A value type, immutable once built; verify() may run on any thread.
class IndexVerifier
{
public:
    struct Result
    {
        bool ok = false;
        /// The id of the key whose signature verified, when ok.
        QByteArray keyId;
        /// Why not, when not ok: one sentence for a log line.
        QString reason;
    };

    explicit IndexVerifier(const QList<IndexPublicKey>& trusted);

    /// Checks `index` (the index file's bytes) against `signatureFile` (its signature file's bytes).
    /// Both are capped (ReleaseIndexParser::kMaxBytes, IndexSignatureFile::kMaxBytes) before any
    /// work is done on them.
    Result verify(QByteArrayView index, QByteArrayView signatureFile) const;

    const QList<IndexPublicKey>& trustedKeys() const { return m_trusted; }

private:
    QList<IndexPublicKey> m_trusted;
};
