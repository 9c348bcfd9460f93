#pragma once

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/EditVariants.hpp"
#include "metrics/Levenshtein.hpp"
#include "metrics/Poll.hpp"
#include "metrics/StringHamming.hpp"
#include "metrics/Vector.hpp"

/**
 * The compiled metrics as values chosen at run time: what an index or a binding holds for "the
 * metric", with the rules on what each accepts. Only C++ types: the bindings convert Python values
 * to rows of doubles or strings of code points, then ask the metric to check them, then measure.
 * Errors are std::invalid_argument (a point the metric cannot use) and std::domain_error (a user's
 * compiled function that returned no distance).
 */
namespace zelk::metrics {

enum class Kind {
    Euclidean, Manhattan, Chebyshev, Minkowski, Angular, Hamming, Levenshtein, Compiled,
    DamerauLevenshtein, Indel, WeightedLevenshtein,
};

/** The canonical name of each kind, as recorded in descriptions and files. */
inline const char* nameOf(Kind kind)
{
    switch (kind) {
    case Kind::Euclidean: return "euclidean";
    case Kind::Manhattan: return "manhattan";
    case Kind::Chebyshev: return "chebyshev";
    case Kind::Minkowski: return "minkowski";
    case Kind::Angular: return "angular";
    case Kind::Hamming: return "hamming";
    case Kind::Levenshtein: return "levenshtein";
    case Kind::Compiled: return "compiled";
    case Kind::DamerauLevenshtein: return "damerau_levenshtein";
    case Kind::Indel: return "indel";
    case Kind::WeightedLevenshtein: return "weighted_levenshtein";
    }
    return "unknown";
}

/** The kind of a canonical name (no aliases: those are the Python package's). */
inline std::optional<Kind> kindNamed(std::string_view name)
{
    for (Kind kind : {Kind::Euclidean, Kind::Manhattan, Kind::Chebyshev, Kind::Minkowski, Kind::Angular,
                      Kind::Hamming, Kind::Levenshtein, Kind::Compiled, Kind::DamerauLevenshtein, Kind::Indel,
                      Kind::WeightedLevenshtein})
        if (name == nameOf(kind))
            return kind;
    return std::nullopt;
}

/** The shortest text that reads back as x: "0.5", "nan", "-inf". */
inline std::string numberText(double x)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, x).ptr;
    return std::string(text, end);
}

/** Refuses two points of different lengths, for the metrics that compare positions. */
inline void requireEqualLengths(Kind kind, const char* things, std::size_t m, std::size_t n)
{
    if (m != n)
        throw std::invalid_argument(std::string(nameOf(kind)) + " needs " + things + " of equal length, got " +
                                    std::to_string(m) + " and " + std::to_string(n));
}

/** double f(const double* a, const double* b, intptr_t n): a user's compiled distance. */
using VectorFunction = double (*)(const double*, const double*, std::intptr_t);

/** A metric over rows of n doubles. */
class VectorMetric {
public:
    /**
     * \throws std::invalid_argument for a kind that is not a vector metric, or minkowski with p < 1
     *         or p NaN (the triangle inequality fails below 1).
     */
    static VectorMetric named(Kind kind, double p = 2.0)
    {
        switch (kind) {
        case Kind::Euclidean: case Kind::Manhattan: case Kind::Chebyshev: case Kind::Angular: case Kind::Hamming:
            return VectorMetric(kind, 0.0, nullptr);
        case Kind::Minkowski:
            if (!(p >= 1.0))
                throw std::invalid_argument("minkowski needs p >= 1, got " + numberText(p));
            return VectorMetric(kind, p, nullptr);
        default:
            throw std::invalid_argument(std::string(nameOf(kind)) + " is not a metric on vectors");
        }
    }

    /** \throws std::invalid_argument for a null function. */
    static VectorMetric compiled(VectorFunction function)
    {
        if (function == nullptr)
            throw std::invalid_argument("a compiled metric needs a function, got a null pointer");
        return VectorMetric(Kind::Compiled, 0.0, function);
    }

    Kind kind() const { return kind_; }
    double p() const { return p_; }

    /**
     * Checks one row before the metric meets it: coordinates must be finite (hamming: not NaN;
     * a compiled function: anything), and angular refuses the zero vector, which has no direction.
     * \throws std::invalid_argument naming the row (`what`, or `what[item]` for an item >= 0) and
     *         the coordinate.
     */
    void checkRow(const double* row, std::size_t n, const char* what, std::ptrdiff_t item = -1) const
    {
        if (kind_ == Kind::Compiled)
            return;
        // The search for the coordinate to name runs only on failure.
        if (!usable(row, n))
            for (std::size_t i = 0; i < n; ++i) {
                const double x = row[i];
                if (kind_ == Kind::Hamming ? x != x : x - x != 0.0)
                    throw std::invalid_argument(rowName(what, item) + " has coordinate " + std::to_string(i) + " = " +
                                                numberText(x) + "; " + nameOf(kind_) +
                                                (kind_ == Kind::Hamming ? " cannot compare nan"
                                                                        : " needs finite coordinates"));
            }
        if (kind_ == Kind::Angular && detail::laneMax(row, row, n, [](auto x, auto) { return x; }) == 0.0)
            throw std::invalid_argument(rowName(what, item) + " is a zero vector; angular needs non-zero vectors");
    }

    /**
     * checkRow for `count` consecutive rows of n coordinates, naming the first bad one as
     * `what[i]`: one pass over the whole block where every coordinate is usable.
     */
    void checkRows(const double* rows, std::size_t count, std::size_t n, const char* what) const
    {
        if (kind_ == Kind::Compiled)
            return;
        if (usable(rows, count * n) && kind_ != Kind::Angular)
            return;
        for (std::size_t i = 0; i < count; ++i)
            checkRow(rows + i * n, n, what, static_cast<std::ptrdiff_t>(i));
    }

    /** Refuses rows of different lengths. */
    void checkLengths(std::size_t m, std::size_t n) const { requireEqualLengths(kind_, "vectors", m, n); }

    /**
     * Calls f once with the kernel itself, a function object distance(a, b, n), so that a loop over
     * many rows is compiled once per kernel instead of choosing it at every pair. Each also has
     * within(a, b, n, bound): the distance if it is at most bound, else some value above bound;
     * where kBounded, found early from a partial sum, else the distance itself.
     */
    template <class F>
    decltype(auto) visit(F&& f) const
    {
        switch (kind_) {
        case Kind::Euclidean: return f(Kernel<euclidean, euclideanWithin>{});
        case Kind::Manhattan: return f(Kernel<manhattan, manhattanWithin>{});
        case Kind::Chebyshev: return f(Kernel<chebyshev, chebyshevWithin>{});
        case Kind::Minkowski: return f(Minkowski{p_});
        case Kind::Angular: return f(Kernel<angular>{});
        case Kind::Hamming: return f(Kernel<hamming, hammingWithin>{});
        default: return f(Checked{function_});
        }
    }

    /**
     * The distance between two checked rows of n coordinates.
     * \throws std::domain_error where a compiled function returns a negative, NaN or infinite value.
     */
    double operator()(const double* a, const double* b, std::size_t n) const
    {
        return visit([=](auto distance) { return distance(a, b, n); });
    }

private:
    /**
     * Whether every coordinate is one this metric can use, in one vectorised pass: the sum of
     * x - x is 0 exactly when every x is finite, NaN otherwise.
     */
    bool usable(const double* values, std::size_t n) const
    {
        if (kind_ != Kind::Hamming)
            return detail::laneSum(values, values, n, [](auto x, auto y) { return x - y; }) == 0.0;
        bool ordered = true;
        for (std::size_t i = 0; i < n; ++i)
            ordered &= values[i] == values[i];
        return ordered;
    }

    static std::string rowName(const char* what, std::ptrdiff_t item)
    {
        return item < 0 ? std::string(what) : std::string(what) + "[" + std::to_string(item) + "]";
    }

    using Within = double (*)(const double*, const double*, std::size_t, double) noexcept;

    template <double (*F)(const double*, const double*, std::size_t) noexcept, Within W = nullptr>
    struct Kernel {
        static constexpr bool kBounded = W != nullptr;
        double operator()(const double* a, const double* b, std::size_t n) const { return F(a, b, n); }
        double within(const double* a, const double* b, std::size_t n, double bound) const
        {
            if constexpr (kBounded)
                return W(a, b, n, bound);
            else
                return F(a, b, n);
        }
    };
    struct Minkowski {
        static constexpr bool kBounded = false;
        double p;
        double operator()(const double* a, const double* b, std::size_t n) const { return minkowski(a, b, n, p); }
        double within(const double* a, const double* b, std::size_t n, double) const { return (*this)(a, b, n); }
    };
    /** A user's function, whose every answer is checked: the index's pruning needs a distance. */
    struct Checked {
        static constexpr bool kBounded = false;
        VectorFunction function;
        double within(const double* a, const double* b, std::size_t n, double) const { return (*this)(a, b, n); }
        double operator()(const double* a, const double* b, std::size_t n) const
        {
            const double d = function(a, b, static_cast<std::intptr_t>(n));
            checkForeignCall();
            if (!(d >= 0.0 && d <= DBL_MAX))
                throw std::domain_error("the compiled metric returned " + numberText(d) +
                                        "; a distance must be a finite number >= 0");
            return d;
        }
    };

    VectorMetric(Kind kind, double p, VectorFunction function) : kind_(kind), p_(p), function_(function) {}

    Kind kind_;
    double p_;
    VectorFunction function_;
};

/** double f(const uint32_t* a, intptr_t m, const uint32_t* b, intptr_t n): a user's compiled distance on code points. */
using StringFunction = double (*)(const std::uint32_t*, std::intptr_t, const std::uint32_t*, std::intptr_t);

/** A metric over strings of code points. */
class StringMetric {
public:
    /** \throws std::invalid_argument for a kind that is not a metric on strings without parameters. */
    static StringMetric named(Kind kind)
    {
        if (kind != Kind::Levenshtein && kind != Kind::Hamming && kind != Kind::DamerauLevenshtein &&
            kind != Kind::Indel)
            throw std::invalid_argument(std::string(nameOf(kind)) + " is not a metric on strings");
        return StringMetric(kind);
    }

    /**
     * Levenshtein's distance with weights: a metric only where an insertion and a deletion weigh
     * the same (else a distance and its reverse differ), and every weight is finite and above 0.
     * \throws std::invalid_argument naming the weights otherwise.
     */
    static StringMetric weighted(double insertion, double deletion, double substitution)
    {
        const std::string weights = "insertion=" + numberText(insertion) + ", deletion=" + numberText(deletion) +
                                    ", substitution=" + numberText(substitution);
        for (double w : {insertion, deletion, substitution})
            if (!(w > 0.0 && w <= DBL_MAX))
                throw std::invalid_argument("weighted_levenshtein needs finite weights above 0, got " + weights);
        if (insertion != deletion)
            throw std::invalid_argument("weighted_levenshtein is a metric only when insertion and deletion weigh "
                                        "the same, got " + weights);
        StringMetric metric(Kind::WeightedLevenshtein);
        metric.indel_ = insertion;
        metric.substitution_ = substitution;
        return metric;
    }

    /** \throws std::invalid_argument for a null function. */
    static StringMetric compiled(StringFunction function)
    {
        if (function == nullptr)
            throw std::invalid_argument("a compiled metric needs a function, got a null pointer");
        StringMetric metric(Kind::Compiled);
        metric.function_ = function;
        return metric;
    }

    Kind kind() const { return kind_; }

    /** Refuses strings of different lengths where the metric compares positions (hamming). */
    void checkLengths(std::size_t m, std::size_t n) const
    {
        if (kind_ == Kind::Hamming)
            requireEqualLengths(kind_, "strings", m, n);
    }

    /**
     * The distance between two strings of m and n code points that passed checkLengths, exact if it
     * is at most bound, else some number above bound (levenshtein stops as soon as it knows).
     */
    template <class CharA, class CharB>
    double operator()(const CharA* a, std::size_t m, const CharB* b, std::size_t n,
                      std::size_t bound = detail::kUnbounded) const
    {
        if (kind_ == Kind::Hamming)
            return stringHamming(a, b, m);
        switch (kind_) {
        case Kind::Compiled: return called(a, m, b, n);
        case Kind::DamerauLevenshtein: return static_cast<double>(damerauLevenshtein(a, m, b, n));
        case Kind::Indel: return static_cast<double>(indel(a, m, b, n));
        case Kind::WeightedLevenshtein: return weightedLevenshtein(a, m, b, n, indel_, substitution_);
        default: return static_cast<double>(levenshtein(a, m, b, n, bound));
        }
    }

private:
    explicit StringMetric(Kind kind) : kind_(kind) {}

    /**
     * The user's function on the two strings as 32-bit code points, its answer checked. Strings of
     * narrower units are widened into buffers of this call's own (a function that calls back in
     * gets buffers of its own too).
     * \throws std::domain_error where the function returns a negative, NaN or infinite value.
     */
    template <class CharA, class CharB>
    double called(const CharA* a, std::size_t m, const CharB* b, std::size_t n) const
    {
        Widened<CharA> x(a, m);
        Widened<CharB> y(b, n);
        const double d = function_(x.data, static_cast<std::intptr_t>(m), y.data, static_cast<std::intptr_t>(n));
        if (!(d >= 0.0 && d <= DBL_MAX))
            throw std::domain_error("the compiled metric returned " + numberText(d) +
                                    "; a distance must be a finite number >= 0");
        return d;
    }

    /** A string as 32-bit code points: itself where it is one, else a copy (on the stack when short). */
    template <class CharT>
    struct Widened {
        Widened(const CharT* s, std::size_t n)
        {
            if constexpr (sizeof(CharT) == sizeof(std::uint32_t)) {
                data = reinterpret_cast<const std::uint32_t*>(s);
            } else {
                std::uint32_t* out = n <= kShort ? local : (heap.resize(n), heap.data());
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = static_cast<std::uint32_t>(s[i]);
                data = out;
            }
        }
        static constexpr std::size_t kShort = 64;
        const std::uint32_t* data = nullptr;
        std::uint32_t local[kShort];
        std::vector<std::uint32_t> heap;
    };

    Kind kind_;
    StringFunction function_ = nullptr;
    double indel_ = 1.0;
    double substitution_ = 1.0;
};

}  // namespace zelk::metrics
