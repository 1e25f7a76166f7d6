#pragma once

#include <QByteArray>
#include <QString>

class ReleaseIndex;

/// Writes the text form of a release index (see ReleaseIndexParser for the form). The output is
/// determined by the index alone, so the same release always gives the same bytes, and it is read
/// back before it is handed out: the writer never produces what the parser refuses.
class ReleaseIndexWriter
{
public:
    /// The text of `index`; false, with the reason in *error, when the index holds something the
    /// form cannot carry (a digest of the wrong length, a path over the caps, a version below 1).
    static bool write(const ReleaseIndex& index, QByteArray& text, QString* error);
};
