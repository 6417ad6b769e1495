#pragma once

#include <QString>

// What the status bar says when a file operation fails. The driver's or the
// system's error text is for the log; a user gets the cause in plain words,
// found from that text and from what the path is now.

// Whether the failed operation read the file or wrote (or created) it.
enum class FileUse { Reading, Writing };

// The cause, as "the folder is read-only" or "the disk is full", for an
// error met while reading or writing path.
QString failureReason(const QString &error, const QString &path, FileUse use);

// "Could not save plan.pproj: the folder is read-only", for verb "save".
QString failureMessage(const QString &verb, const QString &path, const QString &error, FileUse use);

// Whether the error says the file is no SQLite database at all.
bool isNotDatabaseError(const QString &error);

// The file name a message shows for path.
QString displayName(const QString &path);
