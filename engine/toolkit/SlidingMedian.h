#pragma once

// The upper median of a window that slides forward over a series: values
// enter at one end and leave at the other in the order they entered.

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvr
{

/** Keeps the window sorted, so that each step costs a binary search and a
    short move instead of a fresh selection over the whole window, and reads
    the median as the element n / 2 of the ascending order: the same value a
    selection would pick. */
class SlidingMedian
{
public:
    void clear() noexcept { sorted.clear(); }

    void reserve (size_t n) { sorted.reserve (n); }

    void add (float v) { sorted.insert (std::upper_bound (sorted.begin(), sorted.end(), v), v); }

    /** Takes out one value that was added before. */
    void remove (float v)
    {
        auto it = std::lower_bound (sorted.begin(), sorted.end(), v);
        if (it == sorted.end() || ! (*it == v))   // a NaN is found by hand
            it = std::find_if (sorted.begin(), sorted.end(),
                               [v] (float x) { return x == v || (std::isnan (x) && std::isnan (v)); });
        if (it != sorted.end())
            sorted.erase (it);
    }

    size_t size() const noexcept { return sorted.size(); }

    /** Needs at least one value. */
    float median() const { return sorted[sorted.size() / 2]; }

private:
    std::vector<float> sorted;
};

} // namespace kvr
