#include "project/safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

bool syncHandle(int handle)
{
#ifdef Q_OS_WIN
    return ::_commit(handle) == 0;
#else
    return ::fsync(handle) == 0;
#endif
}

// The rename itself lives in the folder's entry; flush that too where the
// platform allows opening a folder.
void syncFolder(const QString &folder)
{
#ifndef Q_OS_WIN
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(folder);
#endif
}

const auto kJournalSuffix = QStringLiteral("-journal");

QString temporaryName(const QString &fileName)
{
    return QStringLiteral(".%1.%2.tmp")
        .arg(fileName)
        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

// The names temporaryName gives, and SQLite's journal beside them.
QRegularExpression temporaryPattern(const QString &fileName)
{
    return QRegularExpression(QStringLiteral("^\\.%1\\.[0-9a-f]{16}\\.tmp(%2)?$")
                                  .arg(QRegularExpression::escape(fileName), kJournalSuffix));
}

// Creates the temporary file and holds it while it is written. The hold is a
// lock that ends with the process, so a temporary file that nobody holds was
// left by a save that died.
bool createHeldTemporary(QFile &file, const QString &target, QString *error)
{
    const QFileInfo info(target);
    const QDir folder = info.absoluteDir();
    for (int attempt = 0; attempt < 100; ++attempt) {
        file.setFileName(folder.filePath(temporaryName(info.fileName())));
        if (file.open(QIODevice::ReadWrite | QIODevice::NewOnly)) {
#ifndef Q_OS_WIN
            ::flock(file.handle(), LOCK_EX);
#endif
            return true;
        }
        if (!file.exists())
            break; // not a name clash: the folder refuses new files
    }
    if (error)
        *error = file.errorString();
    return false;
}

bool heldByAnotherSave(const QString &path)
{
#ifdef Q_OS_WIN
    // A file another process has open cannot be removed there.
    Q_UNUSED(path);
    return false;
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
#endif
}

void removeTemporary(const QString &path)
{
    QFile::remove(path);
    QFile::remove(path + kJournalSuffix);
}

} // namespace

bool writeFileSafely(const QString &target,
                     const std::function<bool(const QString &path, QString *error)> &write, QString *error)
{
    removeStaleTemporaries(target);

    QFile held;
    if (!createHeldTemporary(held, target, error))
        return false;
    const QString temporary = held.fileName();

    bool written = write(temporary, error);
    if (written && QFileInfo(target).isFile())
        QFile::setPermissions(temporary, QFile::permissions(target));
#ifdef Q_OS_WIN
    held.close(); // a file open here cannot be renamed
#endif
    written = written && flushToDisk(temporary, error) && replaceFile(temporary, target, error);
    held.close();
    if (!written)
        removeTemporary(temporary);
    return written;
}

void removeStaleTemporaries(const QString &target)
{
    const QFileInfo info(target);
    const QDir folder = info.absoluteDir();
    const QRegularExpression pattern = temporaryPattern(info.fileName());
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (!pattern.match(name).hasMatch())
            continue;
        const QString path = folder.filePath(name);
        const QString written = name.endsWith(kJournalSuffix) ? path.chopped(kJournalSuffix.size()) : path;
        if (QFileInfo::exists(written) && heldByAnotherSave(written))
            continue;
        QFile::remove(path);
    }
}

QString siblingTemporaryPath(const QString &target)
{
    const QFileInfo info(target);
    const QDir folder = info.absoluteDir();
    for (;;) {
        const QString candidate = folder.filePath(temporaryName(info.fileName()));
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

bool flushToDisk(const QString &path, QString *error)
{
    // Never created here: a file that vanished is no file to flush.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (!syncHandle(file.handle())) {
        if (error)
            *error = QStringLiteral("could not flush %1 to disk").arg(path);
        return false;
    }
    return true;
}

bool replaceFile(const QString &source, const QString &target, QString *error)
{
    std::error_code code;
    std::filesystem::rename(std::filesystem::path(source.toStdWString()),
                            std::filesystem::path(target.toStdWString()), code);
    if (code) {
        if (error)
            *error = QString::fromLocal8Bit(code.message().c_str());
        return false;
    }
    syncFolder(QFileInfo(target).absolutePath());
    return true;
}
