// The release index and its signature file as an updater reads them from a mirror: the same bytes
// go through the index parser, the signature file parser and the whole check before trust. An
// index the parser accepts must be written back byte for byte (one spelling for everything), and
// a signature file it accepts must read back the same after it is written.
#include "IndexSignatureFile.h"
#include "IndexSigningKey.h"
#include "IndexVerifier.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"
#include "ReleaseIndexWriter.h"
#include "TrustedIndex.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "release index: %s\n", what);
        std::abort();
    }
}

const IndexSigningKey& fixedKey()
{
    static const IndexSigningKey key = [] {
        IndexSigningKey made;
        QString error;
        const QByteArray text = QByteArray("kv3-index-ed25519-private ") + QByteArray(64, '7');
        IndexSigningKey::fromFileText(text, made, &error);
        return made;
    }();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));

    ReleaseIndex index;
    QString error;
    if (ReleaseIndexParser::parse(input, index, &error)) {
        check(error.isEmpty(), "no error on success");
        QByteArray written;
        check(ReleaseIndexWriter::write(index, written, &error), "an index read is written");
        check(written == input, "an index read is written back byte for byte");
        for (const ReleaseIndex::Entry& entry : index.entries()) {
            check(index.entry(entry.path) == &entry, "every entry is found by its path");
            check(entry.sha256.size() == 32 && entry.size >= 0, "digests and sizes in range");
            check(entry.packed == (entry.unpackedSha256.size() == 32),
                  "an unpacked digest exactly when packed");
        }
    } else {
        check(!error.isEmpty(), "a refusal says why");
    }

    IndexSignatureFile signatures;
    if (IndexSignatureFile::parse(input, signatures, &error)) {
        IndexSignatureFile again;
        check(IndexSignatureFile::parse(signatures.text(), again, &error),
              "a signature file read is written");
        check(again.signatures().size() == signatures.signatures().size(), "every signature is written");
        for (qsizetype i = 0; i < again.signatures().size(); ++i)
            check(again.signatures().at(i).keyId == signatures.signatures().at(i).keyId
                      && again.signatures().at(i).signature == signatures.signatures().at(i).signature,
                  "signatures read back unchanged");
    }

    // The whole check with the input as the index and as its signatures: it must refuse (no valid
    // signature by the fixed key can be in random bytes) and leave the index untouched.
    const IndexVerifier verifier({fixedKey().publicKey()});
    ReleaseIndex trusted;
    const IndexVerifier::Result result =
        TrustedIndex::load(verifier, input, input, input, QStringLiteral("Kelvaro3"), 3012, trusted);
    check(!result.ok && !result.reason.isEmpty(), "unsigned input is refused with a reason");
    check(trusted.entries().isEmpty() && trusted.clientType().isEmpty(), "a refused index is not handed out");

    // Signed by the fixed key, the input passes the signature and meets the parser and the binding.
    IndexSignatureFile signed_;
    check(signed_.addSignature(fixedKey(), input), "the fixed key signs");
    const IndexVerifier::Result signedResult = TrustedIndex::load(
        verifier, input, signed_.text(), input, index.clientType(), index.version(), trusted);
    if (signedResult.ok)
        check(trusted == index, "a trusted index is the one parsed");
    return 0;
}
