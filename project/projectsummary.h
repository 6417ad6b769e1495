#pragma once

#include <QSqlDatabase>
#include <QString>

// What the status bar tells about a project that was just opened.

struct ProjectCounts
{
    qint64 personas = 0;
    qint64 questions = 0;
    qint64 answers = 0;
};

// Rows of the personas, questions and responses tables; a table that cannot
// be read counts 0.
ProjectCounts projectCounts(const QSqlDatabase &db);

// "1,680 answers", "1 answer": the number with its thousands grouped.
QString countText(qint64 count, const QString &singular, const QString &plural);
