/*
 * Writes a file by filling a temporary neighbour and renaming it into place, and reads whole files
 * through plain descriptors. The order write, sync, close, rename is what keeps a half-written
 * file from appearing under the target's name. The reader also serves the writer, which learns the
 * umask from it.
 */
#include "util/atomic_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

namespace {

Status write_all(int fd, std::string_view text) {
    size_t off = 0;
    while (off < text.size()) {
        // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
        // remaining 6.
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno_text(errno));
        }
        off += static_cast<size_t>(n);
    }
    return ok();
}

// The process's umask without changing it (umask() can only be read by
// setting it, which would race with other threads creating files).
mode_t current_umask() {
    if (auto status = read_file_if_exists("/proc/self/status"); status.ok() && *status) {
        const std::string& s = **status;
        if (size_t at = s.find("\nUmask:"); at != std::string::npos) {
            try {
                // 7 is the length of the searched text, newline included. stoul skips the blank
                // after it and reads octal, so "0022" makes a new shared file 0666 & ~022 = 0644.
                return static_cast<mode_t>(std::stoul(s.substr(at + 7), nullptr, 8));
            } catch (const std::exception&) {
            }
        }
    }
    return 022;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view text, FileAccess access) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return err(errno_text(errno));
    // Only for use while fd is open; after the close below it would close the descriptor twice.
    // The error text is built before the call, so close and unlink cannot disturb errno.
    auto abandon = [&](const std::string& why) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return err(why);
    };
    // mkstemp made it 0600, which is what a private file stays.
    if (access == FileAccess::Shared) {
        struct stat st {};
        // lstat does not follow a link, so a link at the target counts as new.
        mode_t mode = (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? (st.st_mode & 07777)
                                                                               : (0666 & ~current_umask());
        if (::fchmod(fd, mode) != 0) return abandon(errno_text(errno));
    }
    if (auto w = write_all(fd, text); !w.ok()) return abandon(w.error());
    if (::fsync(fd) != 0) return abandon(errno_text(errno));
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return err(errno_text(e));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return err(errno_text(e));
    }
    // Failing to sync the folder is not reported, since the new file is already in place.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return ok();
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is a success without a value; an empty file gives an empty string.
        if (errno == ENOENT) return std::optional<std::string>();
        return err(errno_text(errno));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err(errno_text(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

}  // namespace util
