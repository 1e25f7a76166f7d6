/*
 * Draws SplitMix64 numbers from the seeded state and derives bounded integers, ranges and coin
 * flips from them. mix() and hash() turn keys into seeds for separate generators.
 */
#include "CampaignRandom.h"

quint64 CampaignRandom::next()
{
    quint64 z = (m_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

quint64 CampaignRandom::below(quint64 bound)
{
    return next() % bound;
}

qint64 CampaignRandom::between(qint64 low, qint64 high)
{
    // between(1, 3) takes below(3), a value from 0 to 2, and adds 1, giving 1 to 3.
    return low + qint64(below(quint64(high - low) + 1));
}

bool CampaignRandom::chance(double probability)
{
    return double(next() >> 11) * (1.0 / 9007199254740992.0) < probability;
}

quint64 CampaignRandom::mix(quint64 a, quint64 b)
{
    CampaignRandom random(a ^ (b * 0xd6e8feb86659fd93ull));
    return random.next();
}

quint64 CampaignRandom::hash(const QString& text)
{
    // FNV-1a over the UTF-8 bytes.
    quint64 h = 0xcbf29ce484222325ull;
    for (const char c : text.toUtf8()) {
        h ^= quint8(c);
        h *= 0x100000001b3ull;
    }
    return h;
}
