#include "persistence/OutputFile.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "persistence/MessageText.hpp"

namespace zelk {

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// Room that one number needs at most: a %g double, a 32-bit integer or a pointer.
constexpr std::size_t kNumberRoom = 32;
// Precisions of the %g conversion: 6 is printf's default, 17 digits tell every double apart.
constexpr int kLeastPrecision = 6;
constexpr int kMostPrecision = 17;
// Keeps the temporary name within the usual 255-byte limit of a file name.
constexpr std::size_t kMaxBaseInTemporary = 200;
// As many links as the system itself follows before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;
// Names tried for the temporary file before giving up; a clash is already unlikely.
constexpr int kTemporaryAttempts = 100;

[[noreturn]] void cannotOpen()
{
    throw std::runtime_error("Could not open file for writing.");
}

/**
 * Follows symbolic links, including a dangling last one, so that the file they name is
 * the one replaced. A chain longer than the system follows (a loop) cannot be written.
 */
std::string resolveLinks(std::string path)
{
    for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<std::size_t>(n) >= link.size())
            cannotOpen();
        link.resize(static_cast<std::size_t>(n));
        if (!link.empty() && link.front() == '/') {
            path = link;
        } else {
            const std::size_t slash = path.rfind('/');
            path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
        }
    }
    cannotOpen();
}

std::string uniqueSuffix()
{
    static std::atomic<unsigned> counter{0};
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    const unsigned long long mixed =
        (now * 0x9E3779B97F4A7C15ull) ^ (static_cast<unsigned long long>(::getpid()) << 32) ^ counter.fetch_add(1);
    char text[17];
    const auto result = std::to_chars(text, text + sizeof text, mixed, 16);
    return std::string(text, result.ptr);
}

}  // namespace

OutputFile::OutputFile(const std::string& filename) : filename_(filename), target_(resolveLinks(filename))
{
    const std::size_t slash = target_.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string base = target_.substr(directory.size());
    if (base.empty())
        cannotOpen();

    struct stat st;
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    // Only a target that is not there yet may be created; any other failure (a loop, a
    // component that is not a directory, no permission) would be met by the rename too.
    if (!exists && errno != ENOENT)
        cannotOpen();
    if (exists) {
        if (S_ISDIR(st.st_mode))
            cannotOpen();
        if (!S_ISREG(st.st_mode)) {
            fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd_ < 0)
                cannotOpen();
            buffer_.reset(new char[kBufferSize]);
            return;
        }
        // Refuse what a plain open for writing would refuse (a read-only file), without truncating it.
        const int probe = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0)
            cannotOpen();
        ::close(probe);
    }

    for (int attempt = 0; attempt < kTemporaryAttempts && fd_ < 0; ++attempt) {
        std::string name = directory + "." + base.substr(0, kMaxBaseInTemporary) + "." + uniqueSuffix() + ".tmp";
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            temporary_ = std::move(name);
        else if (errno != EEXIST)
            break;
    }
    if (fd_ < 0)
        cannotOpen();

    if (exists) {
        // The replacement keeps the old file's permissions and, where allowed, its owner.
        // Both are best effort: the text is what must not be lost.
        int ignored = ::fchmod(fd_, st.st_mode & 07777);
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
            ignored = ::fchown(fd_, st.st_uid, st.st_gid);
        static_cast<void>(ignored);
    }
    buffer_.reset(new char[kBufferSize]);
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_ && !temporary_.empty())
        ::unlink(temporary_.c_str());
}

void OutputFile::fail(const char* what, int error) const
{
    throw std::runtime_error(std::string("Could not ") + what + " file '" + quoteFileName(filename_) +
                             "': " + std::strerror(error));
}

void OutputFile::reserve(std::size_t bytes)
{
    if (kBufferSize - used_ < bytes)
        flushBuffer();
}

void OutputFile::flushBuffer()
{
    std::size_t done = 0;
    while (done < used_) {
        const ssize_t n = ::write(fd_, buffer_.get() + done, used_ - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
}

void OutputFile::append(std::string_view text)
{
    while (!text.empty()) {
        if (used_ == kBufferSize)
            flushBuffer();
        const std::size_t n = std::min(text.size(), kBufferSize - used_);
        std::memcpy(buffer_.get() + used_, text.data(), n);
        used_ += n;
        text.remove_prefix(n);
    }
}

void OutputFile::append(char c)
{
    if (used_ == kBufferSize)
        flushBuffer();
    buffer_[used_++] = c;
}

void OutputFile::appendUnsigned(std::uint32_t value)
{
    reserve(kNumberRoom);
    char* start = buffer_.get() + used_;
    used_ += static_cast<std::size_t>(std::to_chars(start, start + kNumberRoom, value).ptr - start);
}

void OutputFile::appendDouble(double value)
{
    reserve(kNumberRoom);
    char* start = buffer_.get() + used_;
    char* const limit = start + kNumberRoom;
    if (!std::isfinite(value)) {
        // "inf", "-inf", "nan", "-nan", as printf writes them.
        used_ += static_cast<std::size_t>(std::to_chars(start, limit, value, std::chars_format::general, 6).ptr - start);
        return;
    }
    // No text of fewer significant digits than the shortest one that reads back can
    // read back, so the search for the smallest precision starts there.
    const char* shortestEnd = std::to_chars(start, limit, value, std::chars_format::scientific).ptr;
    int digits = 0;
    for (const char* p = start; p != shortestEnd && *p != 'e'; ++p)
        digits += *p >= '0' && *p <= '9';
    char* end = start;
    for (int precision = std::max(kLeastPrecision, digits);; ++precision) {
        end = std::to_chars(start, limit, value, std::chars_format::general, precision).ptr;
        if (precision >= kMostPrecision)
            break;
        double back = 0.0;
        std::from_chars(start, end, back);
        if (back == value)
            break;
    }
    used_ += static_cast<std::size_t>(end - start);
}

void OutputFile::appendHex(std::uint64_t value)
{
    reserve(kNumberRoom);
    char* start = buffer_.get() + used_;
    start[0] = '0';
    start[1] = 'x';
    used_ += 2 + static_cast<std::size_t>(std::to_chars(start + 2, start + kNumberRoom, value, 16).ptr - (start + 2));
}

void OutputFile::commit()
{
    flushBuffer();
    if (!temporary_.empty() && ::fsync(fd_) != 0)
        fail("sync", errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        fail("close", errno);
    if (temporary_.empty()) {
        committed_ = true;
        return;
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        fail("replace", errno);
    committed_ = true;

    // Make the rename itself durable; the new file is in place whatever this reports.
    const std::size_t slash = target_.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".") : target_.substr(0, slash + 1);
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace zelk
