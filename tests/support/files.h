#ifndef PELORIN_TESTS_SUPPORT_FILES_H
#define PELORIN_TESTS_SUPPORT_FILES_H

// Files a test writes and reads back whole, and a folder of a test's own.
// Free of GoogleTest: a file that cannot be written throws, which fails
// the test in GoogleTest and in Qt Test alike.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>
#include <stdexcept>

// Makes (or empties) the file at `path` and writes all of `data` to it.
// Throws std::runtime_error when it cannot.
inline void putFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.flush())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// All the bytes of the file at `path`, or nothing when it cannot be read.
inline std::optional<QByteArray> fileContents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// A temporary folder, removed with the object, whose files a test names
// by their names in it.
class TestFolder {
public:
    // What files() lists unless told otherwise: files and links to files,
    // hidden ones too. Add QDir::System for broken links, pipes and sockets.
    static constexpr QDir::Filters kFiles = QDir::Files | QDir::Hidden;

    explicit TestFolder(QDir::Filters listed = kFiles) : listed_(listed) {}

    QTemporaryDir dir;

    QString at(const QString &name) const { return dir.filePath(name); }

    // putFile() in the folder.
    void put(const QString &name, const QByteArray &data) const { putFile(at(name), data); }

    // The file's bytes, or "<missing>" when it cannot be read, so that a
    // file gone never equals what a test expects of it (and says so).
    QByteArray contentOf(const QString &name) const
    {
        return fileContents(at(name)).value_or(QByteArrayLiteral("<missing>"));
    }

    // The names in the folder of what it lists, sorted by name.
    QStringList files() const { return QDir(dir.path()).entryList(listed_, QDir::Name); }

private:
    QDir::Filters listed_;
};

#endif
