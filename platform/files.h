#ifndef PELORIN_PLATFORM_FILES_H
#define PELORIN_PLATFORM_FILES_H

#include <QByteArray>
#include <QString>

#include <optional>

namespace platform {

// A bare file name as the folder holds it. `bytes` is the name exactly as
// the file system stores it and is what every file operation uses; `text`
// is how it reads (UTF-8 decoded, an invalid byte shown as U+FFFD), for the
// list, the messages and the suffix tests. On a UTF-8 name both agree.
struct FileName {
    QByteArray bytes;
    QString text;

    static FileName fromBytes(const QByteArray &bytes);
    static FileName fromText(const QString &text);
    friend bool operator==(const FileName &, const FileName &) = default;
};

// The folder of the running program's file, without a trailing separator,
// as native bytes. Raises Error (NotFound) when it cannot be found.
QByteArray programFolder();

// `folder` + "/" + `name`: the full path of a file of that folder.
QByteArray fullPath(const QByteArray &folder, const FileName &name);

// Lists the ordinary files of one folder, one name per call to next(), in
// the order the operating system gives them; never sorted. Folders,
// symbolic links, devices, FIFOs and sockets are left out, and so are
// hidden files (names beginning with "."). Nothing below the folder is
// visited.
class DirectoryListing {
public:
    // Opens `folder`. Raises Error (NotFound, Io) when it cannot be read.
    explicit DirectoryListing(const QByteArray &folder);
    ~DirectoryListing();
    DirectoryListing(const DirectoryListing &) = delete;
    DirectoryListing &operator=(const DirectoryListing &) = delete;

    // The next name, or nothing when every name has been given. Raises
    // Error (Io) when the folder cannot be read further.
    std::optional<FileName> next();

private:
    QByteArray folder_;
    void *dir_ = nullptr; // DIR*, kept out of the header
};

// True when `path` names an ordinary file (a link to one does not count).
bool isOrdinaryFile(const QByteArray &path);

} // namespace platform

#endif
