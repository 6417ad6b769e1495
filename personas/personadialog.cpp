/*
 * Lets the user edit a persona's three texts and hands them back, storing nothing itself. The
 * caller passes the current texts in, runs the dialog and reads the accessors once it was
 * accepted; Cancel only closes it. The texts come back as typed, neither trimmed nor checked, so a
 * name may be empty.
 */
#include "personas/personadialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

PersonaDialog::PersonaDialog(const QString &name, const QString &description, const QString &tags,
                             QWidget *parent)
    : QDialog(parent)
{
    nameEdit = new QLineEdit(name);
    nameEdit->setObjectName(QStringLiteral("nameEdit"));
    descriptionEdit = new QPlainTextEdit(description);
    descriptionEdit->setObjectName(QStringLiteral("descriptionEdit"));
    descriptionEdit->setMinimumHeight(200);
    tagsEdit = new QLineEdit(tags);
    tagsEdit->setObjectName(QStringLiteral("tagsEdit"));

    auto *form = new QFormLayout;
    form->addRow(tr("Name"), nameEdit);
    form->addRow(tr("Description"), descriptionEdit);
    form->addRow(tr("Tags"), tagsEdit);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Installing this layout makes the dialog the parent of the edits and buttons, created without
    // one, so they are deleted with it.
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

QString PersonaDialog::name() const
{
    return nameEdit->text();
}

QString PersonaDialog::description() const
{
    return descriptionEdit->toPlainText();
}

QString PersonaDialog::tags() const
{
    return tagsEdit->text();
}
