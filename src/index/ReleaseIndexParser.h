#pragma once

#include <QByteArrayView>
#include <QString>

class ReleaseIndex;

/// Reads the text form of a release index. The input is hostile, signed or not: it is refused
/// whole, with one sentence naming the line, at the first thing that is not exactly as
/// ReleaseIndexWriter writes it. The form, one record per line, fields separated by one space,
/// every line ending in "\n" (no CR, no empty line, no trailing space):
///
///     kv3-index 1                              format and its version; another version is refused
///     type NAME                                the client type
///     version N                                the version, 1 to 2147483647
///     ini SIZE SHA256                          the product ini's exact bytes
///     file PATH SIZE SHA256                    a file stored as it is installed
///     packed PATH SIZE SHA256 USIZE USHA256    a gzip-packed file, and what it unpacks to
///     patch FIELD...                           the patch list: kept, signed, not read here
///
/// The first four lines come in this order, then the file records, then the patch records.
/// NAME and PATH are escaped names, SIZE decimal, SHA256 64 lower-case hex digits (IndexText).
/// A path listed twice, a kind of record this reader does not know, and input over the caps below
/// are refused; nothing in the index is ever skipped unread.
class ReleaseIndexParser
{
public:
    static constexpr int kFormatVersion = 1;
    /// An index of 10,000 files is about 1.5 MiB.
    static constexpr qsizetype kMaxBytes = 32 * 1024 * 1024;
    static constexpr qsizetype kMaxLineBytes = 16 * 1024;
    static constexpr int kMaxPathBytes = 4096;
    static constexpr int kMaxTypeBytes = 255;
    static constexpr int kMaxPatchFields = 64;

    /// Fills `index` (replacing what it held) and returns true, or returns false with the reason
    /// in *error and `index` unchanged.
    static bool parse(QByteArrayView text, ReleaseIndex& index, QString* error);
};
