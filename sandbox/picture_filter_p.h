#ifndef PELORIN_SANDBOX_PICTURE_FILTER_P_H
#define PELORIN_SANDBOX_PICTURE_FILTER_P_H

// The system-call filter of one picture's process (Linux), written as a
// classic BPF program so that the process, which knows its own id only
// once forked, makes it in a few microseconds rather than compiling it
// with libseccomp for every picture. It only narrows the helper's filter:
// the kernel compiles and checks each installed program in every process,
// and one of a few instructions costs a fraction of a full allow-list.

#include <QString>

#include <fcntl.h>
#include <linux/filter.h>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace sandbox {

// The fcntl commands glibc and the decoders use on their descriptors:
// reading and setting close-on-exec, reading the status flags, and
// duplicating above a number. Not F_SETOWN, F_SETSIG or F_SETFL, with
// which a process has a descriptor signal another.
inline constexpr unsigned kPictureFcntlCommands[] = {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC};

// The filter for process `self`, stacked on the helper's own (which the
// kernel keeps running first; a call passes only if both let it): refuses
// what only the helper needs (clone, clone3, fork, vfork, wait4, waitid,
// recvmsg, close_range, seccomp, prctl) and kill and tgkill on any process
// but `self`; a call of another architecture kills the process. Everything
// else is left to the helper's filter (reading, memory, replies, opening to
// read, fcntl only kPictureFcntlCommands, prlimit64 only on pid 0), which
// must be installed: without it this filter refuses almost nothing.
// Installs pictureFilter(self) on the calling process (which must have
// no_new_privs set). Returns why it failed, or nothing.
std::optional<QString> installPictureFilter(pid_t self);

} // namespace sandbox

#endif
