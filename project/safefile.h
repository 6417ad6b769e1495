#pragma once

#include <QString>

// Replacing a user's file: the new content is written whole to a file beside
// the target, flushed, and then moved over the target in one rename, so a
// failure at any point leaves the old file as it was.

// A path in the target's folder where no file exists yet.
QString siblingTemporaryPath(const QString &target);

// Flushes the file's content to the disk.
bool flushToDisk(const QString &path, QString *error = nullptr);

// Moves source over target in one step (the target, if any, is replaced).
bool replaceFile(const QString &source, const QString &target, QString *error = nullptr);
