#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/Point.hpp"

/**
 * Euclidean distance with the shorter point padded with zeros: still a metric when
 * points have different lengths, which a loaded file may well mix.
 */
inline double paddedEuclidean(const PointPtr& a, const PointPtr& b)
{
    const auto& x = *a;
    const auto& y = *b;
    const std::size_t n = std::max(x.size(), y.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = (i < x.size() ? x[i] : 0.0) - (i < y.size() ? y[i] : 0.0);
        sum += d * d;
    }
    return std::sqrt(sum);
}
