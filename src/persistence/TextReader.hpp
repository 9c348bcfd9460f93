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
    /** What is left of the line after white space. */
    std::string_view rest();

private:
    void skipWhiteSpace();

    const char* pos_;
    const char* end_;
};

enum class NumberToken { number, notANumber, tooLarge };

/**
 * One whole token as a double, read as in the C locale whatever the process's locale:
 * an optional sign, then decimal digits with an optional point and exponent, or "inf"
 * or "nan". The value is the double nearest to the text, so every text the file's
 * writer produces reads back as the double it was written from; a text too small even
 * for a subnormal number reads as zero. Anything else, and a text beyond the largest
 * double, is not read.
 */
NumberToken parseDouble(std::string_view token, double& value);

}  // namespace zelk
