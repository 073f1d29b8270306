#ifndef PELORIN_SANDBOX_PICTURE_FILTER_P_H
#define PELORIN_SANDBOX_PICTURE_FILTER_P_H

// The system-call filter of one picture's process (Linux), written as a
// classic BPF program so that the process, which knows its own id only
// once forked, makes it in a few microseconds rather than compiling it
// with libseccomp for every picture.

#include <QString>

#include <fcntl.h>
#include <linux/filter.h>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace platform {

// The fcntl commands glibc and the decoders use on their descriptors:
// reading and setting close-on-exec, reading the status flags, and
// duplicating above a number. Not F_SETOWN, F_SETSIG or F_SETFL, with
// which a process has a descriptor signal another.
inline constexpr unsigned kPictureFcntlCommands[] = {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC};

// The filter for process `self`: what decoding needs (reading, its memory,
// sending replies, opening to read), fcntl only kPictureFcntlCommands,
// prlimit64 only on itself (pid 0), kill and tgkill only on `self`; every
// other call fails with EPERM, and a call of another architecture kills
// the process.
std::vector<sock_filter> pictureFilter(pid_t self);

// Installs pictureFilter(self) on the calling process (which must have
// no_new_privs set). Returns why it failed, or nothing.
std::optional<QString> installPictureFilter(pid_t self);

} // namespace platform

#endif
