#pragma once

// What the fuzz targets of the index file share: scratch files for the inputs (the
// reader takes a file name), a report that ends the run, and a limit on single
// allocations (FuzzSupport.cpp replaces operator new).

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

/** A file can ask for any amount of memory; larger single requests fail with std::bad_alloc. */
constexpr std::size_t kAllocationLimit = std::size_t(1) << 30;

/**
 * Names two scratch files under $TMPDIR for this process, removed at exit.
 * \param tag tells the targets' files apart when they run side by side.
 */
void initScratchFiles(const char* tag);
const std::string& inputPath();
const std::string& outputPath();

/** Writes one input to inputPath(), or ends the run. */
void writeInput(const std::uint8_t* data, std::size_t size);

/** Ends the run as a finding: the input is saved by libFuzzer. */
[[noreturn]] void fail(const char* what);

}  // namespace fuzz
