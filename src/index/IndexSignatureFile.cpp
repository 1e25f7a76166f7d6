/*
 * Parses and writes the detached signature file of a release index. parse checks the size and the
 * final line feed, then the header and each signature line, keeping ed25519 lines and counting
 * well-formed lines of other algorithms. text writes the header and the ed25519 lines back in the
 * same form. addSignature signs an index and appends its line, refusing a second signature by the
 * same key id.
 */
#include "IndexSignatureFile.h"

#include "IndexPublicKey.h"
#include "IndexSigningKey.h"
#include "IndexText.h"
#include "Sodium.h"

namespace {
const QByteArray kHeader = QByteArrayLiteral("kv3-index-signatures ");
const QByteArray kEd25519 = QByteArrayLiteral("ed25519");

// An algorithm name is 1 to 32 bytes of lower-case letters, digits and '-', so a line of an
// unknown algorithm is still checked for form before it is passed over.
bool isAlgorithmName(QByteArrayView name)
{
    if (name.isEmpty() || name.size() > 32)
        return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

// A line of 0 marks a problem with the file as a whole. The function returns false so that callers
// can write `return fail(...)`.
bool fail(QString* error, int line, const QString& problem)
{
    *error = line > 0 ? QStringLiteral("index signature file, line %1: %2").arg(line).arg(problem)
                      : QStringLiteral("index signature file: %1").arg(problem);
    return false;
}
} // namespace

bool IndexSignatureFile::parse(QByteArrayView text, IndexSignatureFile& file, QString* error)
{
    if (text.size() > kMaxBytes)
        return fail(error, 0, QStringLiteral("more than %1 bytes").arg(kMaxBytes));
    if (text.isEmpty())
        return fail(error, 0, QStringLiteral("empty"));
    // Because the last line must end in a line feed, every line has one, and the indexOf below
    // always finds it.
    if (!text.endsWith('\n'))
        return fail(error, 0, QStringLiteral("the last line does not end in a line feed (cut short?)"));

    IndexSignatureFile result;
    qsizetype pos = 0;
    int line = 0;
    while (pos < text.size()) {
        ++line;
        if (line > kMaxLines + 1)
            return fail(error, line, QStringLiteral("more than %1 signatures").arg(kMaxLines));
        const qsizetype end = text.indexOf('\n', pos);
        const QByteArrayView current = text.sliced(pos, end - pos);
        pos = end + 1;
        // An ed25519 line is 7 + 1 + 16 + 1 + 128 = 153 bytes, well under this cap.
        if (current.size() > kMaxLineBytes)
            return fail(error, line, QStringLiteral("longer than %1 bytes").arg(kMaxLineBytes));
        QList<QByteArrayView> fields;
        if (!IndexText::splitFields(current, fields))
            return fail(error, line,
                        QStringLiteral("not fields of printable ASCII separated by single spaces"));
        if (line == 1) {
            qint64 format = 0;
            // The header needs the tag, exactly two fields, and a version in the size form;
            // "kv3-index-signatures 01" and a trailing third field both fail.
            if (!current.startsWith(kHeader) || fields.size() != 2
                || !IndexText::decodeSize(fields.at(1), format))
                return fail(error, line, QStringLiteral("not an index signature file"));
            if (format != kFormatVersion)
                return fail(error, line,
                            QStringLiteral("format version %1; this program reads version %2")
                                .arg(format)
                                .arg(kFormatVersion));
            continue;
        }
        if (!isAlgorithmName(fields.at(0)))
            return fail(error, line, QStringLiteral("bad algorithm name"));
        // Lines of other algorithms count towards the line cap and otherAlgorithmLines(), but
        // their fields after the name are not checked.
        if (fields.at(0) != kEd25519) {
            ++result.m_otherLines;
            continue;
        }
        Signature signature;
        if (fields.size() != 3
            || !IndexText::decodeHex(fields.at(1), IndexPublicKey::kKeyIdBytes, signature.keyId)
            || !IndexText::decodeHex(fields.at(2), Sodium::kSignatureBytes, signature.signature))
            return fail(error, line,
                        QStringLiteral("expected \"ed25519 KEYID SIGNATURE\" (16 and 128 hex digits)"));
        // A repeated key id fails the whole file, not just the repeat; the scan is bounded by
        // kMaxLines.
        for (const Signature& earlier : std::as_const(result.m_signatures)) {
            if (earlier.keyId == signature.keyId)
                return fail(
                    error, line,
                    QStringLiteral("key %1 signs twice").arg(QString::fromLatin1(signature.keyId.toHex())));
        }
        result.m_signatures.append(signature);
    }
    // `file` is assigned only on success, so on failure the caller's object is unchanged.
    file = std::move(result);
    return true;
}

QByteArray IndexSignatureFile::text() const
{
    // Only ed25519 signatures are written, so the other-algorithm lines of a parsed file do not
    // reach this text.
    QByteArray out = kHeader + QByteArray::number(kFormatVersion) + '\n';
    for (const Signature& signature : m_signatures)
        out += kEd25519 + ' ' + IndexText::encodeHex(signature.keyId) + ' '
            + IndexText::encodeHex(signature.signature) + '\n';
    return out;
}

bool IndexSignatureFile::addSignature(const IndexSigningKey& key, QByteArrayView index)
{
    // Applying parse's kMaxLines cap here keeps every written file readable.
    if (!key.isValid() || m_signatures.size() >= kMaxLines)
        return false;
    for (const Signature& earlier : std::as_const(m_signatures)) {
        if (earlier.keyId == key.publicKey().keyId())
            return false;
    }
    // An empty signature from the key counts as failure, and nothing is appended.
    const QByteArray signature = key.sign(index);
    if (signature.isEmpty())
        return false;
    m_signatures.append({key.publicKey().keyId(), signature});
    return true;
}
