#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

class IndexSigningKey;

/// The detached signatures of a release index, in the file beside it (ReleaseIndex::
/// signatureFileName()). One line per signature, after a header:
///
///     kv3-index-signatures 1
///     ed25519 <key id: 16 hex digits> <signature: 128 hex digits>
///
/// Several lines let a release be signed by an old and a new key at once. The file itself is not
/// signed, so a reader takes its lines as candidates only: a line of another algorithm (a later
/// one) is checked for form and passed over, never refused, so that adding it does not break
/// updaters in the field. The input is hostile: size, line count and form are capped and checked,
/// and a key id listed twice is refused.
class IndexSignatureFile
{
public:
    static constexpr int kFormatVersion = 1;
    static constexpr qsizetype kMaxBytes = 64 * 1024;
    static constexpr int kMaxLines = 64;
    static constexpr qsizetype kMaxLineBytes = 1024;

    struct Signature
    {
        QByteArray keyId; ///< 8 bytes, IndexPublicKey::keyId()
        QByteArray signature; ///< 64 bytes
    };

    static bool parse(QByteArrayView text, IndexSignatureFile& file, QString* error);
    QByteArray text() const;

    /// Signs `index` with `key` and adds the signature; false when the key is invalid or has
    /// signed already.
    bool addSignature(const IndexSigningKey& key, QByteArrayView index);

    const QList<Signature>& signatures() const { return m_signatures; }
    /// Lines of algorithms this reader does not know, passed over.
    int otherAlgorithmLines() const { return m_otherLines; }

private:
    QList<Signature> m_signatures;
    int m_otherLines = 0;
};
