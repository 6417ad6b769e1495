#pragma once

#include <QString>

#include <functional>

// Replacing a user's file: the new content is written whole to a file beside
// the target, flushed, and then moved over the target in one rename, so a
// failure at any point leaves the old file as it was.

// Writes target anew. write fills the file at the path it is given: a new,
// empty file beside target, held by this process while it is written. The
// result takes the permissions of an existing target, is flushed and then
// moved over target in one rename. On failure target is as it was and
// nothing of the new file (nor an SQLite journal of it) is left. Temporary
// files that a save killed part-way left beside target are removed first.
bool writeFileSafely(const QString &target,
                     const std::function<bool(const QString &path, QString *error)> &write,
                     QString *error = nullptr);

// Removes the temporary files beside target that no running save holds.
void removeStaleTemporaries(const QString &target);

// A path in the target's folder where no file exists yet.
QString siblingTemporaryPath(const QString &target);

// Flushes the content of an existing file to the disk.
bool flushToDisk(const QString &path, QString *error = nullptr);

// Moves source over target in one step (the target, if any, is replaced).
bool replaceFile(const QString &source, const QString &target, QString *error = nullptr);
