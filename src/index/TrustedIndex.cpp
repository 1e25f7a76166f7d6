/*
 * Runs the three checks on a release index in order: the signature via the verifier, the text form
 * via ReleaseIndexParser, and the match against the ini, client type and version via IndexBinding.
 * It stops at the first failure.
 */
#include "TrustedIndex.h"

#include "IndexBinding.h"
#include "ReleaseIndex.h"
#include "ReleaseIndexParser.h"

IndexVerifier::Result TrustedIndex::load(const IndexVerifier& verifier, QByteArrayView indexBytes,
                                         QByteArrayView signatureFile, QByteArrayView iniBytes,
                                         const QString& clientType, int version, ReleaseIndex& index)
{
    // The signature is checked first, and the bytes go to the parser only if it passes.
    IndexVerifier::Result result = verifier.verify(indexBytes, signatureFile);
    if (!result.ok)
        return result;
    // Signed is not sane: a trusted key's index is still read with every check.
    ReleaseIndex parsed;
    QString problem;
    if (!ReleaseIndexParser::parse(indexBytes, parsed, &problem)) {
        // The verifier's result is reused, with ok cleared and the reason replaced by the parser's
        // sentence.
        result.ok = false;
        result.reason = problem;
        return result;
    }
    problem = IndexBinding::problem(parsed, iniBytes, clientType, version);
    if (!problem.isEmpty()) {
        result.ok = false;
        result.reason = problem;
        return result;
    }
    // The caller's index is assigned only after all three checks pass.
    index = std::move(parsed);
    return result;
}
