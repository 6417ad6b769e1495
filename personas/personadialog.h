#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPlainTextEdit;
class QWidget;

// Edits one persona: name, description and the tags as one line of text.
class PersonaDialog : public QDialog
{
    Q_OBJECT

public:
    PersonaDialog(const QString &name, const QString &description, const QString &tags,
                  QWidget *parent = nullptr);

    QString name() const;
    QString description() const;
    QString tags() const;

private:
    QLineEdit *nameEdit = nullptr;
    QPlainTextEdit *descriptionEdit = nullptr;
    QLineEdit *tagsEdit = nullptr;
};
