#pragma once

#include <QString>
#include <QtGlobal>

// The campaign's only source of chance: SplitMix64 from one seed. Every draw of a scenario comes
// from its seed, in program order, or from mix() of the seed with what identifies the moment (a
// mirror, a path, the request's number), so that a seed replays the same plan whatever order the
// updater's requests arrive in.
class CampaignRandom
{
public:
    explicit CampaignRandom(quint64 seed)
        : m_state(seed)
    {
    }

    quint64 next();
    // Uniform in [0, bound); bound > 0.
    quint64 below(quint64 bound);
    // Uniform in [low, high].
    qint64 between(qint64 low, qint64 high);
    bool chance(double probability);

    // A well-mixed value of two inputs, for draws keyed by what they are about.
    static quint64 mix(quint64 a, quint64 b);
    static quint64 hash(const QString& text);

private:
    quint64 m_state;
};
