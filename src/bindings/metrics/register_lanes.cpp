/*
 * Lets Python list and choose the vector width of the string kernels. Both functions hold each
 * level against bestLevel(), so use_lane_level accepts exactly the widths that lane_levels
 * returns.
 */
#include <string>

#include "metrics/LevenshteinLanes.hpp"
#include "bindings/metrics/bindings.hpp"

namespace lanes = zelk::metrics::lanes;

void registerLanes(py::module_& m)
{
    m.def(
        "lane_levels",
        [] {
            py::list levels;
            for (lanes::Level level : {lanes::Level::Sse2, lanes::Level::Avx2, lanes::Level::Avx512})
                if (level <= lanes::bestLevel())
                    levels.append(static_cast<int>(level));
            return levels;
        },
        "The vector widths in bytes that this processor runs the string kernels at, narrowest first.");
    m.def(
        "use_lane_level",
        [](int bytes) {
            for (lanes::Level level : {lanes::Level::Sse2, lanes::Level::Avx2, lanes::Level::Avx512})
                if (static_cast<int>(level) == bytes && level <= lanes::bestLevel()) {
                    // chosenLevel() gives access to the stored level itself, so the choice
                    // outlasts this call.
                    lanes::chosenLevel() = level;
                    return;
                }
            // Reached for a width that is no level at all, such as 24, and for one above the
            // machine's best, such as 64 where the best is 32.
            throw py::value_error("this processor runs the string kernels at " +
                                  std::to_string(static_cast<int>(lanes::bestLevel())) +
                                  " bytes at most, and at 16, 32 or 64; got " + std::to_string(bytes));
        },
        py::arg("bytes"),
        "Runs this module's string kernels at a vector width of `bytes` (one of lane_levels()): for tests.");
}
