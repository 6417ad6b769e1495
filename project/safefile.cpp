#include "project/safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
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

} // namespace

QString siblingTemporaryPath(const QString &target)
{
    const QFileInfo info(target);
    const QDir folder = info.absoluteDir();
    for (;;) {
        const QString name = QStringLiteral(".%1.%2.tmp")
                                 .arg(info.fileName())
                                 .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        const QString candidate = folder.filePath(name);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

bool flushToDisk(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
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
