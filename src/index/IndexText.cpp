/*
 * Implements field forms that each have one spelling: names are UTF-8 with '%XX' escapes, sizes
 * are canonical decimal, and digests are fixed-length lower-case hex. Each decoder refuses
 * anything the matching encoder would not write, so decoding a field and encoding it again gives
 * the same bytes. splitFields first cuts a line into space-separated plain tokens.
 */
#include "IndexText.h"

#include <QStringDecoder>

namespace {
// Space, control bytes, DEL, bytes from 0x80 up, and '%' itself are escaped; for example, a space
// becomes "%20" and the UTF-8 bytes C3 A9 become "%C3%A9".
bool needsEscape(unsigned char c)
{
    return c < '!' || c > '~' || c == '%';
}

// Only upper-case digits are accepted in an escape, so "%c3" is refused while "%C3" is read.
int upperHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char kUpperHex[] = "0123456789ABCDEF";

// The value of each lower-case hex digit, -1 for every other byte: an index holds two digests a line,
// and a branch per digit was the largest cost of reading a large index.
struct LowerHexTable
{
    // The table is indexed by the unsigned byte value, so every byte from 0 to 255 has an entry
    // and needs no range check.
    signed char value[256];
    constexpr LowerHexTable()
        : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = c >= '0' && c <= '9' ? char(c - '0') : c >= 'a' && c <= 'f' ? char(c - 'a' + 10) : -1;
    }
};
constexpr LowerHexTable kLowerHex;

// This applies the same test as needsEscape to every byte; a field that passes holds no escapes
// and no bytes to convert.
bool isPlainAscii(QByteArrayView field)
{
    for (const char c : field) {
        if (static_cast<unsigned char>(c) < '!' || static_cast<unsigned char>(c) > '~' || c == '%')
            return false;
    }
    return true;
}
} // namespace

QByteArray IndexText::encodeName(const QString& name)
{
    const QByteArray utf8 = name.toUtf8();
    QByteArray field;
    field.reserve(utf8.size());
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (needsEscape(byte)) {
            field += '%';
            field += kUpperHex[byte >> 4];
            field += kUpperHex[byte & 0xF];
        } else {
            field += c;
        }
    }
    return field;
}

bool IndexText::decodeName(QByteArrayView field, int maxBytes, QString& name)
{
    // A decoded byte takes at most three field bytes, so a field longer than 3 * maxBytes cannot
    // fit and is refused before any work is done.
    if (field.isEmpty() || field.size() > 3 * qsizetype(maxBytes))
        return false;
    // Most names are printable ASCII without escapes: their bytes are their characters.
    if (isPlainAscii(field)) {
        // In the plain case each field byte is one name byte, and Latin-1 and ASCII agree on these
        // characters.
        if (field.size() > maxBytes)
            return false;
        name = QString::fromLatin1(field);
        return true;
    }
    QByteArray utf8;
    utf8.reserve(qMin<qsizetype>(field.size(), maxBytes));
    for (qsizetype i = 0; i < field.size(); ++i) {
        const auto c = static_cast<unsigned char>(field.at(i));
        if (c < '!' || c > '~')
            return false;
        if (c == '%') {
            // An escape needs digits at i+1 and i+2, so a field ending in "%4" fails here.
            if (i + 2 >= field.size())
                return false;
            const int high = upperHexValue(field.at(i + 1));
            const int low = upperHexValue(field.at(i + 2));
            if (high < 0 || low < 0)
                return false;
            const auto byte = static_cast<unsigned char>(high * 16 + low);
            // An escape of a byte that needs none would be a second spelling of the same name.
            if (!needsEscape(byte) || byte == 0)
                return false;
            utf8 += char(byte);
            i += 2;
        } else {
            utf8 += char(c);
        }
        // The size is checked as the bytes accumulate, so the loop stops at the first byte past
        // maxBytes.
        if (utf8.size() > maxBytes)
            return false;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString decoded = decoder.decode(utf8);
    // The decoder replaces what is not UTF-8 (overlong forms, surrogates, cut sequences) and says so.
    if (decoder.hasError() || decoded.toUtf8() != utf8)
        return false;
    name = std::move(decoded);
    return true;
}

QByteArray IndexText::encodeSize(qint64 size)
{
    return QByteArray::number(size);
}

bool IndexText::decodeSize(QByteArrayView field, qint64& size)
{
    // "0" is allowed but "00" and "07" are not; at most 18 digits keeps the value below 10^18.
    if (field.isEmpty() || field.size() > kMaxSizeDigits || (field.size() > 1 && field.at(0) == '0'))
        return false;
    qint64 value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0'); // 18 digits cannot overflow 63 bits
    }
    size = value;
    return true;
}

QByteArray IndexText::encodeHex(const QByteArray& bytes)
{
    return bytes.toHex();
}

bool IndexText::decodeHex(QByteArrayView field, int byteCount, QByteArray& bytes)
{
    // The length is checked first: for 8 bytes a 16-digit field proceeds, while 15 or 17 digits
    // fail before any byte is read.
    if (field.size() != 2 * qsizetype(byteCount))
        return false;
    QByteArray decoded(byteCount, Qt::Uninitialized);
    char* out = decoded.data();
    const auto* in = reinterpret_cast<const unsigned char*>(field.data());
    for (int i = 0; i < byteCount; ++i) {
        const int high = kLowerHex.value[in[2 * i]];
        const int low = kLowerHex.value[in[2 * i + 1]];
        // The OR of the two values is negative when either is -1, so one test covers both digits.
        if ((high | low) < 0)
            return false;
        out[i] = char(high * 16 + low);
    }
    // `bytes` changes only on success.
    bytes = std::move(decoded);
    return true;
}

bool IndexText::isPlainToken(QByteArrayView field)
{
    // Refusing an empty token is what makes doubled or edge spaces fail in splitFields.
    if (field.isEmpty())
        return false;
    for (const char c : field) {
        if (static_cast<unsigned char>(c) < '!' || static_cast<unsigned char>(c) > '~')
            return false;
    }
    return true;
}

bool IndexText::splitFields(QByteArrayView line, QList<QByteArrayView>& fields)
{
    fields.clear();
    qsizetype start = 0;
    for (;;) {
        // Each field runs to the next space or to the end of the line. "a b" gives "a" and "b",
        // while "a  b", " a", "a " and an empty line each yield an empty field and fail.
        const qsizetype space = line.indexOf(' ', start);
        const QByteArrayView field = line.sliced(start, (space < 0 ? line.size() : space) - start);
        if (!isPlainToken(field))
            return false;
        fields.append(field);
        if (space < 0)
            return true;
        start = space + 1;
    }
}
