// File writing shared by the halves of make-test-voice.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillen::testvoice {

// Replaces `target` whole: a temporary file beside it, flushed to disk, then
// renamed over it, so a reader never sees half a file. Throws
// std::runtime_error naming the file on any failure, leaving no temporary.
inline void writeFileAtomically(const std::filesystem::path& target, std::string_view text) {
    const std::filesystem::path temp = target.string() + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + temp.string() + ": " + std::strerror(errno));
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::runtime_error("cannot write " + temp.string() + ": " + std::strerror(error));
        }
        data += n;
        left -= std::size_t(n);
    }
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write " + temp.string() + ": " + std::strerror(error));
    }
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write " + temp.string() + ": " + std::strerror(error));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot replace " + target.string() + ": " + std::strerror(error));
    }
}

}  // namespace quillen::testvoice
