#pragma once

#include <functional>
#include <string>

namespace korvane {

// Writes a file so that a failure never destroys what is at `path`:
// write(temporary) fills a fresh file in the same folder, which then
// replaces `path` in one rename; the file is flushed to the disk before the
// rename and the folder after it. On any failure the temporary is removed
// and the exception propagates; `path` is left as it was. Errors of the
// replacement itself are reported as runtime_error(context + ": " + reason).
// The temporary is named "<path>.tmp-<pid>-XXXXXX" after the writing process;
// a write removes first the temporaries of `path` whose process is gone (a
// writer killed outright cannot remove its own).
void replace_file_atomically(const std::string& path, const std::string& context,
                             const std::function<void(const std::string&)>& write);

}  // namespace korvane
