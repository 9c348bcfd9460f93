#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelk {

/**
 * A text file written in full or not at all. The text goes through a large buffer
 * into a temporary file beside the target; commit() syncs it and renames it over
 * the target, so a failure at any point leaves the target as it was.
 *
 * A target that is a symbolic link is followed (the link stays, the file it names
 * is replaced); a chain of links that loops cannot be written. A target that exists
 * and is not a regular file (a device, a pipe) cannot be replaced by a rename and is
 * written in place.
 *
 * Numbers are formatted without reference to the process's locale.
 */
class OutputFile {
public:
    /** \throws std::runtime_error "Could not open file for writing." */
    explicit OutputFile(const std::string& filename);
    /** Removes the temporary file unless commit() succeeded. */
    ~OutputFile();

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void append(std::string_view text);
    void append(char c);
    void appendUnsigned(std::uint32_t value);
    /**
     * The C %g conversion under the C locale at the smallest precision from 6 to 17 that
     * reads back as the very same double: "0.5", "1e-05", "0.10000000000000001",
     * "4.9406564584124654e-324". Infinities and NaN as printf writes them ("inf", "-nan").
     */
    void appendDouble(double value);
    /** Lowercase hexadecimal with a 0x prefix, as a pointer is written: "0x1", "0x2a". */
    void appendHex(std::uint64_t value);

    /** Writes out the buffer, syncs, closes and renames. \throws std::runtime_error naming the failure. */
    void commit();

private:
    void reserve(std::size_t bytes);
    void flushBuffer();
    [[noreturn]] void fail(const char* what, int error) const;

    std::string filename_;
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    bool committed_ = false;
};

}  // namespace zelk
