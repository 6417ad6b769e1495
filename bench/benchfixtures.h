#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <vector>

// Synthetic project content, the same rows for the application and for the
// sqlite3 baselines.
// Named apart from the application's PersonaRow: two layouts under one name would share
// the vector code the linker keeps once.
struct PanelPersona
{
    QByteArray uuid;
    QByteArray name;
    QByteArray attributes;
    QByteArray created;
    QByteArray modified;
};

struct Panel
{
    std::vector<PanelPersona> personas;
    std::vector<QByteArray> tags;           // tag id = index + 1
    std::vector<std::pair<int, int>> links; // (persona index, tag id)
    std::vector<QByteArray> questions;      // question_id = index + 1, order_num too
    bool answered = false;                  // every pair has one response
};

Panel makePanel(int personas, int tags, int linksPerPersona, int questions, bool answered);

// Writes the panel into the project connection (one transaction: fixtures only).
void fillProject(const QSqlDatabase &db, const Panel &panel);

// The same panel through the sqlite3 C API, into a connection of its own.
struct sqlite3;
void fillSqlite(sqlite3 *db, const Panel &panel);
void createProjectSchema(sqlite3 *db);
bool execSqlite(sqlite3 *db, const char *sql);
