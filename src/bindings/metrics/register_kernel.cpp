/*
 * Binds compiled distance functions to Python as Kernel objects. The factories named, weighted and
 * compiled set the vector form, the string form or both; pair, distances and pairwise choose a
 * form with onStrings, then convert and check their arguments, then compute. The two batch calls
 * release the interpreter lock for the computation, whereas pair keeps it. registerKernel runs all
 * three inside interruptible.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "metrics/LevenshteinBatch.hpp"
#include "metrics/Metric.hpp"
#include "bindings/common/Interruption.hpp"
#include "bindings/metrics/bindings.hpp"
#include "bindings/common/points.hpp"

namespace {

using zelk::metrics::Kind;
using zelk::metrics::LevenshteinPattern;
using zelk::metrics::StringMetric;
using zelk::metrics::VectorMetric;

/**
 * A compiled metric as the Python package holds it: the vector form, the string form or both
 * (hamming), and what keeps a user's function alive.
 */
class Kernel {
public:
    static Kernel named(const std::string& name, double p)
    {
        // Kind::Compiled is refused too, since a name alone brings no function address to call.
        const std::optional<Kind> kind = zelk::metrics::kindNamed(name);
        if (!kind || *kind == Kind::Compiled)
            throw py::value_error("unknown compiled metric '" + name + "'");
        Kernel kernel(name);
        if (*kind == Kind::WeightedLevenshtein)
            throw py::value_error("weighted_levenshtein needs its weights: use Kernel.weighted");
        // Hamming is not counted among the strings here, so it gets its vector form first and its
        // string form after. Levenshtein ends with string_ alone, and minkowski with vector_
        // alone, the only form that p reaches.
        const bool strings = *kind == Kind::Levenshtein || *kind == Kind::DamerauLevenshtein || *kind == Kind::Indel;
        if (!strings)
            kernel.vector_ = VectorMetric::named(*kind, p);
        if (strings || *kind == Kind::Hamming)
            kernel.string_ = StringMetric::named(*kind);
        return kernel;
    }

    // Sets string_ alone, so onStrings sends every call on this kernel down the text path.
    static Kernel weighted(double insertion, double deletion, double substitution)
    {
        Kernel kernel("weighted_levenshtein");
        kernel.string_ = StringMetric::weighted(insertion, deletion, substitution);
        return kernel;
    }

    // The address is cast to the signature that kind selects. Nothing here can compare the two, so
    // the caller must pass a function of exactly that signature.
    static Kernel compiled(std::uintptr_t address, py::object owner, const std::string& kind)
    {
        Kernel kernel("compiled");
        if (kind == "string")
            kernel.string_ = StringMetric::compiled(reinterpret_cast<zelk::metrics::StringFunction>(address));
        else if (kind == "vector")
            kernel.vector_ = VectorMetric::compiled(reinterpret_cast<zelk::metrics::VectorFunction>(address));
        else
            throw py::value_error("a compiled metric's kind is 'vector' or 'string', got '" + kind + "'");
        // The kernel stores only a bare function pointer, so it holds this reference for as long
        // as it lives.
        kernel.owner_ = std::move(owner);
        return kernel;
    }

    double pair(const py::handle& a, const py::handle& b) const
    {
        // Only a kernel with both forms needs this test: hamming of 'abc' and [1, 2, 3] raises the
        // TypeError. With a single form, the conversions below deal with an argument of the wrong
        // type.
        const bool strings = PyUnicode_Check(a.ptr());
        if (vector_ && string_ && strings != static_cast<bool>(PyUnicode_Check(b.ptr())))
            throw py::type_error(name_ + " needs two str or two sequences of numbers, got " + typeName(a) + " and " +
                                 typeName(b));
        if (onStrings(strings)) {
            const Text x = textFromPython(a, name_, "a");
            const Text y = textFromPython(b, name_, "b");
            string_->checkLengths(x.length, y.length);
            return measure(x, y);
        }
        const Rows x = vectorFromPython(a, name_, "a");
        const Rows y = vectorFromPython(b, name_, "b");
        // The kernel is given one length, x.dim, for both rows, so the two lengths have to be
        // compared before it runs.
        vector_->checkLengths(x.dim, y.dim);
        vector_->checkRow(x.data, x.dim, "a");
        vector_->checkRow(y.data, y.dim, "b");
        return (*vector_)(x.data, y.data, x.dim);
    }

    /** The distances from query to each of points; those above within come back as infinity. */
    py::array_t<double> distances(const py::handle& query, const py::handle& points, double within) const
    {
        // No comparison with nan holds, so keepWithin would never replace a result and the bound
        // would silently do nothing.
        if (std::isnan(within))
            throw py::value_error("within must be a number, got nan");
        if (onStrings(PyUnicode_Check(query.ptr()))) {
            const Text q = textFromPython(query, name_, "the query");
            const Texts texts = textsFromPython(points, name_, "points");
            // The lengths are checked while the interpreter lock is still held and before the
            // output array is made.
            for (const Text& t : texts.items)
                string_->checkLengths(q.length, t.length);
            py::array_t<double> out(static_cast<py::ssize_t>(texts.items.size()));
            // The raw pointer is taken before the lock is released, and the measuring then writes
            // through it without going through the array object. Since unlocked is declared last,
            // it is destroyed first, so the locals above it drop their Python references with the
            // lock held again.
            double* result = out.mutable_data();
            py::gil_scoped_release unlocked;
            measureAll(q, texts, result, within);
            keepWithin(result, texts.items.size(), within);
            return out;
        }
        const Rows q = vectorFromPython(query, name_, "the query");
        // Passing q.dim makes checkedRows compare the rows' length with the query's.
        const Rows rows = checkedRows(points, q.dim);
        vector_->checkRow(q.data, q.dim, "the query");
        py::array_t<double> out(static_cast<py::ssize_t>(rows.count));
        double* result = out.mutable_data();
        py::gil_scoped_release unlocked;
        measureAll(q.data, rows, result, within);
        // For a row beyond within, the bounded kernel need not give the exact distance, so such
        // values are made uniform here.
        keepWithin(result, rows.count, within);
        return out;
    }

    py::array_t<double> pairwise(const py::handle& queries, const py::handle& points) const
    {
        // For hamming the first query decides the form for the whole call, and an empty sequence
        // of queries counts as numbers.
        if (onStrings(firstIsStr(queries))) {
            const Texts qs = textsFromPython(queries, name_, "queries");
            const Texts texts = textsFromPython(points, name_, "points");
            // Strings in one sequence may differ in length, so every pair is checked, not just the
            // first of each.
            for (const Text& q : qs.items)
                for (const Text& t : texts.items)
                    string_->checkLengths(q.length, t.length);
            py::array_t<double> out({qs.items.size(), texts.items.size()});
            double* result = out.mutable_data();
            // The pointer is dereferenced without a test, so an Interruption must be current. The
            // binding below meets this by calling pairwise inside interruptible.
            Interruption& call = *Interruption::current();
            py::gil_scoped_release unlocked;
            // pairwiseLevenshtein reads the first item of both sequences to learn their character
            // widths, so empty input has to take the general loop instead.
            if (string_->kind() == Kind::Levenshtein && !qs.items.empty() && !texts.items.empty()) {
                pairwiseLevenshtein(qs, texts, result, call);
                return out;
            }
            for (std::size_t i = 0; i < qs.items.size(); ++i) {
                call.poll();
                // Results are stored query by query: with 3 texts, query 2 writes the values 6 to
                // 8.
                measureAll(qs.items[i], texts, result + i * texts.items.size());
            }
            return out;
        }
        const Rows qs = rowsFromPython(queries, name_, "queries");
        // Without queries there is no length to compare with, so nullopt makes checkedRows skip
        // that comparison.
        const Rows rows = checkedRows(points, qs.count > 0 ? std::optional<std::size_t>(qs.dim) : std::nullopt);
        vector_->checkRows(qs.data, qs.count, qs.dim, "queries");
        py::array_t<double> out({qs.count, rows.count});
        double* result = out.mutable_data();
        Interruption& call = *Interruption::current();
        py::gil_scoped_release unlocked;
        for (std::size_t i = 0; i < qs.count; ++i) {
            // Polled once per query rather than per row, which keeps the check out of the inner
            // loop.
            call.poll();
            measureAll(qs.row(i), rows, result + i * rows.count);
        }
        return out;
    }

    const std::string& name() const { return name_; }
    /** Whether this is a user's function, whose exceptions a call must watch for (Interruption). */
    bool foreign() const { return name_ == "compiled"; }

private:
    // Leaves both forms empty. A factory must set one before it returns the kernel, because
    // onStrings takes a missing vector_ to mean that string_ is there.
    explicit Kernel(std::string name) : name_(std::move(name)) {}

    /** Whether a call is on strings: the one form there is, or for hamming what the caller gave. */
    bool onStrings(bool strings) const { return vector_ ? string_ && strings : true; }

    static bool firstIsStr(const py::handle& queries)
    {
        // The macros below read the storage of a list or tuple directly and are not valid on other
        // objects. Any other sequence, such as a NumPy array, therefore counts as numbers.
        if (!PyList_Check(queries.ptr()) && !PyTuple_Check(queries.ptr()))
            return false;
        // The size is tested first, as an empty list has no item 0 to look at.
        return PySequence_Fast_GET_SIZE(queries.ptr()) > 0 && PyUnicode_Check(PySequence_Fast_ITEMS(queries.ptr())[0]);
    }

    /** The rows of points, checked, and of length dim where one is asked for. */
    Rows checkedRows(const py::handle& points, std::optional<std::size_t> dim) const
    {
        Rows rows = rowsFromPython(points, name_, "points");
        // With no rows there is nothing to measure, so empty points are accepted for any query
        // length.
        if (dim && rows.count > 0)
            vector_->checkLengths(*dim, rows.dim);
        vector_->checkRows(rows.data, rows.count, rows.dim, "points");
        return rows;
    }

    double measure(const Text& x, const Text& y) const
    {
        // visitText passes on a pointer typed by the text's character width. Nesting two calls
        // gives the metric both typed pointers, so x and y may differ in width.
        return visitText(x, [&](auto a, std::size_t m) {
            return visitText(y, [&](auto b, std::size_t n) { return (*string_)(a, m, b, n); });
        });
    }

    void measureAll(const double* query, const Rows& rows, double* result) const
    {
        // visit picks the concrete distance once, outside the loop, so the choice is not repeated
        // for each row.
        vector_->visit([&](auto distance) {
            for (std::size_t i = 0; i < rows.count; ++i)
                result[i] = distance(query, rows.row(i), rows.dim);
        });
    }

    /** The same, each row's distance exact where it is at most within (the kernel the index's leaves use). */
    void measureAll(const double* query, const Rows& rows, double* result, double within) const
    {
        // An infinite bound excludes nothing, so the kernel without a bound does the work.
        if (within == HUGE_VAL) {
            measureAll(query, rows, result);
            return;
        }
        vector_->visit([&](auto distance) {
            for (std::size_t i = 0; i < rows.count; ++i)
                result[i] = distance.within(query, rows.row(i), rows.dim, within);
        });
    }

    // Replaces what lies strictly above within: for a bound of 2.0, the results 1.5, 2.0 and 3.7
    // become 1.5, 2.0 and infinity.
    static void keepWithin(double* result, std::size_t count, double within)
    {
        if (within == HUGE_VAL)
            return;
        for (std::size_t i = 0; i < count; ++i)
            if (result[i] > within)
                result[i] = HUGE_VAL;
    }

    /** The i-th string of texts as (pointer, length), the pointer typed by their shared width. */
    template <class Pointer>
    static auto as(const Texts& texts)
    {
        // The function returned captures texts by reference, so texts must outlive it. The cast is
        // right only if the items share the width that Pointer stands for.
        return [&texts](std::size_t i) {
            return std::pair<Pointer, std::size_t>(static_cast<Pointer>(texts.items[i].data), texts.items[i].length);
        };
    }

    /**
     * Every query against every text, the queries in the lanes of vector registers; in slices of
     * queries, between which an interrupt is noticed.
     */
    static void pairwiseLevenshtein(const Texts& qs, const Texts& texts, double* result, Interruption& call)
    {
        // With 600 queries the slices start at 0, 256 and 512, and the last one holds 88.
        constexpr std::size_t slice = 256;
        // Each sequence of strings shares one width: its first one's.
        visitText(qs.items[0], [&](auto firstQuery, std::size_t) {
            visitText(texts.items[0], [&](auto firstText, std::size_t) {
                const auto query = as<decltype(firstQuery)>(qs);
                for (std::size_t first = 0; first < qs.items.size(); first += slice) {
                    call.poll();
                    // Indices within a slice start at 0, so the query lookup adds first, and the
                    // output moves on by first whole rows: with 10 texts, the second slice writes
                    // from value 2560.
                    zelk::metrics::levenshteinPairwise(
                        std::min(slice, qs.items.size() - first), [&](std::size_t i) { return query(first + i); },
                        texts.items.size(), as<decltype(firstText)>(texts), result + first * texts.items.size());
                }
            });
        });
    }

    /**
     * One query against many strings: levenshtein prepares the query's masks once, and stops on
     * each text as soon as it is known to lie beyond `within`.
     */
    void measureAll(const Text& query, const Texts& texts, double* result, double within = HUGE_VAL) const
    {
        // These metrics ignore within and give the full distance; distances applies the bound
        // afterwards through keepWithin.
        if (string_->kind() != Kind::Levenshtein) {
            for (std::size_t i = 0; i < texts.items.size(); ++i)
                result[i] = measure(query, texts.items[i]);
            return;
        }
        const LevenshteinPattern pattern =
            visitText(query, [](auto q, std::size_t m) { return LevenshteinPattern(q, m); });
        if (texts.items.empty())
            return;
        // No distance is negative, so no text can qualify. Returning here also keeps values such
        // as -3.0, which size_t cannot hold, away from the cast below.
        if (within < 0.0) {
            std::fill(result, result + texts.items.size(), HUGE_VAL);
            return;
        }
        // The texts share one width: the first one's.
        visitText(texts.items[0], [&](auto first, std::size_t) {
            using Pointer = decltype(first);
            // Called only while texts and this frame are alive, since it captures by reference.
            auto text = [&](std::size_t i) {
                return std::pair<Pointer, std::size_t>(static_cast<Pointer>(texts.items[i].data), texts.items[i].length);
            };
            // Distances are whole numbers: at most within is at most its floor.
            if (within < 0x1p52)
                pattern.distances(texts.items.size(), text, static_cast<std::size_t>(within), result);
            else
                pattern.distances(texts.items.size(), text, result);
        });
    }

    // Appears in error messages, and also decides foreign(), which compares it with "compiled".
    std::string name_;
    // Each factory sets this or string_, and only hamming sets both.
    std::optional<VectorMetric> vector_;
    std::optional<StringMetric> string_;
    // Null for the built-in metrics. As a Python reference, it must be dropped with the
    // interpreter lock held.
    py::object owner_;
};

}  // namespace

void registerKernel(py::module_& m)
{
    py::class_<Kernel>(m, "Kernel", "A compiled metric's kernels; built by zelk.metrics, not by hand.")
        .def_static("named", &Kernel::named, py::arg("name"), py::arg("p") = 2.0,
                    "The built-in metric of this canonical name (p: minkowski's exponent).")
        .def_static("compiled", &Kernel::compiled, py::arg("address"), py::arg("owner"), py::arg("kind") = "vector",
                    "A user's function at address: for kind 'vector' double f(const double*, const double*, intptr_t), "
                    "for 'string' double f(const uint32_t*, intptr_t, const uint32_t*, intptr_t); owner keeps it alive.")
        .def_static("weighted", &Kernel::weighted, py::arg("insertion"), py::arg("deletion"), py::arg("substitution"),
                    "Levenshtein's distance with these weights (insertion and deletion equal).")
        .def_property_readonly("name", &Kernel::name)
        .def(
            "__call__",
            [](const Kernel& kernel, const py::handle& a, const py::handle& b) {
                // pair does not poll, so the Interruption goes unused; the wrapper is still told
                // whether the function is a user's.
                return interruptible(kernel.foreign(), [&](Interruption&) { return kernel.pair(a, b); });
            },
            py::arg("a"), py::arg("b"), "The distance between two points.")
        .def(
            "distances",
            [](const Kernel& kernel, const py::handle& query, const py::handle& points, double within) {
                return interruptible(kernel.foreign(),
                                     [&](Interruption&) { return kernel.distances(query, points, within); });
            },
            py::arg("query"), py::arg("points"), py::arg("within") = HUGE_VAL,
            "The distances from one point to each of points, as float64; those above within as infinity.")
        .def(
            "pairwise",
            [](const Kernel& kernel, const py::handle& queries, const py::handle& points) {
                // The argument is ignored because pairwise fetches the Interruption itself through
                // current().
                return interruptible(kernel.foreign(), [&](Interruption&) { return kernel.pairwise(queries, points); });
            },
            py::arg("queries"), py::arg("points"),
            "The distances from each query to each point, as a float64 array of shape (queries, points).");
}
