#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <optional>

// The persona pack: an SQLite file holding personas, tags and tag links in the
// project's layout, plus two tables that stay empty.

// The five statements that make a pack, in their order. The two tag tables
// are made the same way in a project that lacks them.
extern const char *const kPackSchema[5];
extern const char kCreateTagsTable[];
extern const char kCreatePersonaTagsTable[];

// The persona rows, tags and links of a project or a pack, each value as it
// was read, so text, integers and NULL keep their types on the way through.
struct PackContents
{
    QList<QVariantList> personas; // uuid, name, attributes, system_prompt, notes, created_at, modified_at
    QList<QVariantList> tags;     // id, name
    QList<QVariantList> links;    // persona_uuid, tag_id
};

struct PackMerge
{
    int added = 0;
    int present = 0;
};

// Reads every persona, tag and link of db. Nothing (and the driver's error
// text in error) when the personas cannot be read. Tags and links are read
// only when db has a tags table; a tag table or column that is missing leaves
// them empty, while rows that are there and cannot be read (a damaged page)
// make the whole read fail.
std::optional<PackContents> readPackContents(const QSqlDatabase &db, QString *error = nullptr);

// Reads the pack at path through a read-only connection that lives only for this call.
std::optional<PackContents> readPackFile(const QString &path, QString *error = nullptr);

// Writes a new pack with exactly these rows to path. The pack is built whole
// beside the target and moved over it in one rename, so a failure leaves an
// existing file as it was and no partial file behind. A row that cannot be
// inserted is left out; the others are still written. On failure the error
// text is stored in error.
bool writePackFile(const QString &path, const PackContents &contents, QString *error = nullptr);

// Copies the pack's rows into the project. With append, a persona whose uuid
// the project already holds is skipped. Pack tags are matched to project tags
// by name (a missing one is created, keeping the pack's id when it is free)
// and links are written with the project's ids. Without a tags table in the
// project, only the personas are copied.
// Returns how many personas were added and how many the project already held.
PackMerge mergePackContents(const QSqlDatabase &db, const PackContents &pack, bool append);
