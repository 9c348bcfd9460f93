#include "tests/core/FuzzSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace fuzz {

namespace {

std::string input;
std::string output;
int inputFd = -1;  // kept open: opening and truncating a file per input costs more than reading it
std::size_t inputSize = 0;

void removeScratchFiles()
{
    std::remove(input.c_str());
    std::remove(output.c_str());
}

void* allocate(std::size_t size)
{
    if (size > kAllocationLimit)
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

}  // namespace

void initScratchFiles(const char* tag)
{
    const char* dir = std::getenv("TMPDIR");
    const std::string base = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zelk-fuzz-" + tag + "-" +
                             std::to_string(static_cast<long>(getpid()));
    input = base + ".in";
    output = base + ".out";
    std::atexit(removeScratchFiles);
    inputFd = ::open(input.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (inputFd < 0)
        fail("could not create the scratch file for the inputs");
}

const std::string& inputPath() { return input; }
const std::string& outputPath() { return output; }

void writeInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(inputFd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            fail("could not write the input to the scratch file");
        done += static_cast<std::size_t>(n);
    }
    if (size < inputSize && ::ftruncate(inputFd, static_cast<off_t>(size)) != 0)
        fail("could not write the input to the scratch file");
    inputSize = size;
}

void fail(const char* what)
{
    std::fprintf(stderr, "index file fuzzing: %s\n", what);
    std::abort();
}

}  // namespace fuzz

// On a real machine a huge request fails with std::bad_alloc, which the index must
// survive; the sanitizer's allocator would end the run instead. Every form is
// replaced, so that no allocation meets a deallocation of another family.
void* operator new(std::size_t size) { return fuzz::allocate(size); }
void* operator new[](std::size_t size) { return fuzz::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return size > fuzz::kAllocationLimit ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
