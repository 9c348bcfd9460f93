#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

/**
 * Reads a file the way a standard input stream reads it with std::getline and
 * operator>>, in one forward pass, without a stream and without reference to the
 * process's locale (numbers are read as in the C locale).
 *
 * The file passes through a buffer that always holds whole lines, so a line or a
 * word comes back as a view into it; a view stays valid until the next call.
 * A failed number read consumes nothing.
 */
class TextReader {
public:
    /** \throws std::runtime_error "Could not open file for reading." */
    explicit TextReader(const std::string& filename);
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    /** Like std::getline: the characters up to the next line feed. False only when nothing is left. */
    bool readLine(std::string_view& line);
    /** Like operator>> into a string: skips white space, line feeds included. */
    bool readWord(std::string_view& word);
    /** Like operator>> into an unsigned 32-bit integer: skips white space, an optional sign, then digits. */
    bool readUnsigned(std::uint32_t& value);
    /** Skips white space, line feeds included, as every word or number read does first. */
    void skipWhiteSpace();

    /** The 1-based number of the line that the next character belongs to. */
    std::size_t lineNumber() const { return line_; }
    /** The file's size when it is a regular file, else 0. */
    std::size_t sizeHint() const { return sizeHint_; }
    bool onlyWhiteSpaceLeft();
    /** The rest of the line from the next word, shortened, for messages; or "the end of the file". */
    std::string describeNext();

private:
    /** Makes [pos_, limit_) non-empty unless the file is exhausted. \return false at the end. */
    bool fill();

    std::string filename_;
    int fd_ = -1;
    std::string buffer_;
    const char* pos_ = nullptr;
    const char* limit_ = nullptr;  // just past the last line feed read so far, or the end at end of file
    std::size_t stored_ = 0;       // bytes of buffer_ holding file data
    bool atEnd_ = false;
    std::size_t line_ = 1;
    std::size_t sizeHint_ = 0;
};

/** Reads within one line, like an std::istringstream over it. */
class LineScanner {
public:
    explicit LineScanner(std::string_view line) : pos_(line.data()), end_(line.data() + line.size()) {}

    bool readWord(std::string_view& word);
    bool readUnsigned(std::uint32_t& value);
    /**
     * Like operator>> into a double: the stream's own number syntax (sign, digits, point,
     * exponent; no "inf", "nan" or hexadecimal); fails on a number that overflows.
     */
    bool readDouble(double& value);

private:
    void skipWhiteSpace();

    const char* pos_;
    const char* end_;
};

/**
 * A radius or range token: "inf" and "-inf" are the infinities; anything else is read
 * as std::stod reads it (the C library's conversion, trailing characters ignored), but
 * always in the C locale.
 * \throws std::invalid_argument("stod") when no number starts the token,
 *         std::out_of_range("stod") when the conversion reports a range error.
 */
double convertToken(std::string_view token);

/** The text, cut to a length fit for an error message and with control characters escaped. */
std::string quoteForMessage(std::string_view text);

}  // namespace zelk
