#pragma once

// Medians across the engine are upper medians: the element at index n / 2 of
// the n values in ascending order, found by partial selection.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kvr
{

/** The upper median of [first, last), which it reorders. The range is not empty. */
template <typename It>
auto upperMedian (It first, It last)
{
    const auto mid = first + (last - first) / 2;
    std::nth_element (first, mid, last);
    return *mid;
}

/** The upper median of v, which it reorders. v is not empty. */
template <typename T>
T upperMedian (std::vector<T>& v)
{
    return upperMedian (v.begin(), v.end());
}

} // namespace kvr
