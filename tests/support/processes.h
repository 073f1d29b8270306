#ifndef PELORIN_TESTS_SUPPORT_PROCESSES_H
#define PELORIN_TESTS_SUPPORT_PROCESSES_H

// The processes below a test's own (Linux): the helpers it started and
// the processes they forked, read from /proc as they are at the call.

#include "support/files.h"

#include <QByteArray>
#include <QDir>
#include <QString>

#include <sys/types.h>

#include <vector>

// The processes `pid` started that are still there, and theirs, parents
// before their children. Empty when /proc says nothing of `pid`.
inline std::vector<pid_t> descendantsOf(pid_t pid)
{
    std::vector<pid_t> found;
    for (const QString &task :
         QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray listed =
            fileContents(QStringLiteral("/proc/%1/task/%2/children").arg(pid).arg(task)).value_or(QByteArray());
        for (const QByteArray &child : listed.split(' '))
            if (const pid_t c = pid_t(child.toInt()); c > 0) {
                found.push_back(c);
                const std::vector<pid_t> below = descendantsOf(c);
                found.insert(found.end(), below.begin(), below.end());
            }
    }
    return found;
}

// Those of descendantsOf(`under`) whose name (as ps shows it) is `name`.
inline std::vector<pid_t> descendantsNamed(pid_t under, const QByteArray &name)
{
    std::vector<pid_t> found;
    for (const pid_t pid : descendantsOf(under))
        if (fileContents(QStringLiteral("/proc/%1/comm").arg(pid)).value_or(QByteArray()).trimmed() == name)
            found.push_back(pid);
    return found;
}

#endif
