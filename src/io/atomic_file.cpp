#include "io/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/file_error.hpp"

namespace korvane {
namespace {

// `text` followed by the system's words for the error, of the kind it stands for.
file_error system_failure(const std::string& path, const std::string& text, int error) {
  return file_error(failure_of_errno(error, file_failure::system), error, path, text + std::strerror(error));
}

std::string folder_of(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

// Temporary siblings are named "<target>.tmp-<writer's pid>-XXXXXX".
std::string temporary_prefix(const std::string& path) { return path + ".tmp-"; }

// Whether process `pid` is gone (a process we may not signal still exists).
bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Removes the temporaries that writers to `path` left when they were killed
// (SIGKILL, a power cut): those whose writer's process no longer exists.
void remove_stale_temporaries(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string prefix = target.filename().string() + ".tmp-";
  std::error_code error;
  std::filesystem::directory_iterator entries(folder_of(path), error);
  if (error) return;  // nothing to tidy where the folder cannot be listed
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // "<pid>-XXXXXX" after the prefix, exactly as reserve_temporary_sibling names them.
    const std::string rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 10 || rest.size() != dash + 7) continue;
    if (rest.find_first_not_of("0123456789") != dash) continue;
    if (process_gone(std::stol(rest.substr(0, dash)))) std::filesystem::remove(entry.path(), error);
  }
}

// Six letters or digits for a temporary's name, different in every call.
std::string unique_suffix() {
  static constexpr char symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(symbols) - 2);
  std::string suffix(6, 'X');
  for (char& c : suffix) c = symbols[pick(random)];
  return suffix;
}

// Reserves a unique sibling name (O_EXCL: no other file is clobbered). The
// file is created with mode 0666 for the kernel to apply the umask to, as an
// ordinary create does: the umask is never read, since reading it means
// setting it, for every thread of the process at once.
std::string reserve_temporary_sibling(const std::string& path, const std::string& context) {
  const std::string prefix = temporary_prefix(path) + std::to_string(::getpid()) + "-";
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + unique_suffix();
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    const int error = errno;
    if (error != EEXIST || attempt == 100)
      throw system_failure(path, context + ": cannot create a file beside " + path + ": ", error);
  }
}

// A replacement keeps the permissions of the file it replaces; a new file
// has those its creation gave it (0666 less the umask).
void keep_permissions_of(const std::string& path, const std::string& temporary) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) ::chmod(temporary.c_str(), existing.st_mode & 07777);
}

// Flushes a file's (or a folder's) contents to the disk: after a power cut
// the renamed file is either the old one or the complete new one.
void sync_to_disk(const std::string& path, bool folder, const std::string& context) {
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw system_failure(path, context + ": cannot open " + path + ": ", error);
  }
  const int status = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (status != 0 && !(folder && (error == EINVAL || error == ENOTSUP)))
    throw system_failure(path, context + ": cannot write " + path + " to the disk: ", error);
}

}  // namespace

void replace_file_atomically(const std::string& path, const std::string& context,
                             const std::function<void(const std::string&)>& write) {
  remove_stale_temporaries(path);
  const std::string temporary = reserve_temporary_sibling(path, context);
  try {
    write(temporary);
    keep_permissions_of(path, temporary);
    sync_to_disk(temporary, false, context);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
      const int error = errno;
      throw system_failure(path, context + ": cannot replace " + path + ": ", error);
    }
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
  sync_to_disk(folder_of(path), true, context);
}

}  // namespace korvane
