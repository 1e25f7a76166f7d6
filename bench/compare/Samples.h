#pragma once

#include <QList>

#include <algorithm>

// The timings of one measurement over the rounds of a run.
class Samples
{
public:
    void add(double value) { m_values.append(value); }
    bool isEmpty() const { return m_values.isEmpty(); }
    int count() const { return int(m_values.size()); }
    double last() const { return m_values.isEmpty() ? 0 : m_values.constLast(); }

    // The middle value (the lower of the two middle ones for an even count); 0 when empty.
    double median() const
    {
        if (m_values.isEmpty())
            return 0;
        QList<double> sorted = m_values;
        std::sort(sorted.begin(), sorted.end());
        return sorted.at((sorted.size() - 1) / 2);
    }
    double min() const
    {
        return m_values.isEmpty() ? 0 : *std::min_element(m_values.begin(), m_values.end());
    }
    double max() const
    {
        return m_values.isEmpty() ? 0 : *std::max_element(m_values.begin(), m_values.end());
    }

private:
    QList<double> m_values;
};
